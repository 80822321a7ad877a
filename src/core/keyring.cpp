/*
 * Gives each platform one CredentialStore implementation behind os_credential_store. On Linux each
 * call opens a Secret Service connection, searches for or creates a generic-password item keyed by
 * service and username attributes, and releases the connection before returning; without a session
 * bus it does not try at all, and it never unlocks or prompts. On Windows a generic Credential
 * Manager entry per service holds the password as UTF-16, and elsewhere the factory returns
 * nullptr. Failures are logged at debug level and reported as nullopt or false.
 */
#include "core/keyring.h"

#include <cstdlib>

#include "util/logging.h"

#ifdef _WIN32
#include <windows.h>
#include <wincred.h>
#elif defined(__linux__)
#include <sys/stat.h>

#include <libsecret/secret.h>
#endif

namespace ondrel::core {

namespace {

// Debug level only; callers see just nullopt or false.
void note_failure(const std::string& what) { util::logger("secrets")->debug("OS keyring gives nothing: {}", what); }

}  // namespace

#if defined(__linux__)

namespace {

// Generic-password attributes as desktop keyring tools write them, so the entry is the same one
// that `secret-tool lookup service mcp-ondrel username fernet-key` finds.
const SecretSchema* password_schema() {
  // Static, so the returned pointer stays valid for the program's lifetime; DONT_MATCH_NAME lets
  // searches find items stored under other schema names that carry the same two attributes, and
  // the nullptr entry ends the attribute list.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Without a session bus GLib would try to autolaunch one (slow, and noisy on headless hosts):
// answer "no store" at once instead.
bool session_bus_known() {
  // A set, non-empty bus address is enough; otherwise the socket must exist at
  // $XDG_RUNTIME_DIR/bus.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir || !*runtime_dir) return false;
  struct stat st {};
  return ::stat((std::string(runtime_dir) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The table holds pointers into service and user without copying them and has no destroy
// functions, so an Attributes must not outlive the strings it was built from.
struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& user)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

std::string take_error(GError* error) {
  // Frees the GError and returns its message, so callers never free it themselves.
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The Secret Service, or nullptr; never prompts.
SecretService* connect_service() {
  if (!session_bus_known()) {
    note_failure("no D-Bus session bus");
    return nullptr;
  }
  GError* error = nullptr;
  // The caller owns the returned reference and must g_object_unref it.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) note_failure(take_error(error));
  return service;
}

class LibsecretStore final : public CredentialStore {
 public:
  // Reads only unlocked items: unlocking would need an interactive prompt, and a locked store
  // counts as giving nothing.
  std::optional<std::string> read(const std::string& service_name, const std::string& user) override {
    SecretService* service = connect_service();
    if (!service) return std::nullopt;
    Attributes attributes(service_name, user);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service, password_schema(), attributes.table,
                                              SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
    // The service reference is dropped as soon as the search is done; the items are released
    // separately below.
    g_object_unref(service);
    if (error) {
      note_failure(take_error(error));
      return std::nullopt;
    }
    std::optional<std::string> found;
    // The first unlocked item with non-empty text wins; locked items and empty secrets are
    // skipped, and the loop stops once one is found.
    for (GList* node = items; node && !found; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) continue;
      SecretValue* value = secret_item_get_secret(item);
      if (!value) continue;
      const gchar* text = secret_value_get_text(value);
      if (text && *text) found = std::string(text);
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    if (!found) note_failure("no unlocked entry");
    return found;
  }

  // Writes into the default collection only when it exists and is unlocked (no prompt).
  bool write(const std::string& service_name, const std::string& user, const std::string& password) override {
    SecretService* service = connect_service();
    if (!service) return false;
    GError* error = nullptr;
    // SECRET_COLLECTION_NONE loads none of the collection's items; only its locked state is
    // needed.
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (!collection) {
      note_failure(error ? take_error(error) : "no default collection");
      g_object_unref(service);
      return false;
    }
    bool stored = false;
    if (secret_collection_get_locked(collection)) {
      note_failure("the default collection is locked");
    } else {
      Attributes attributes(service_name, user);
      SecretValue* value = secret_value_new(password.c_str(), -1, "text/plain");
      std::string label = "Password for '" + user + "' on '" + service_name + "'";
      // With REPLACE, an existing item with the same attributes is overwritten rather than
      // duplicated.
      SecretItem* item = secret_item_create_sync(collection, password_schema(), attributes.table, label.c_str(), value,
                                                 SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
      secret_value_unref(value);
      if (item) {
        stored = true;
        g_object_unref(item);
      } else {
        note_failure(take_error(error));
      }
    }
    // Both references are released on every path that reaches this point.
    g_object_unref(collection);
    g_object_unref(service);
    return stored;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> os_credential_store() { return std::make_shared<LibsecretStore>(); }

#elif defined(_WIN32)

namespace {

// Credential Manager: a generic credential whose target is the service name and whose user
// name is the user; the password is kept as UTF-16 text, as other Windows tools keep it.
class CredentialManagerStore final : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& user) override {
    std::wstring target = widen(service);
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      note_failure("no credential for " + service);
      return std::nullopt;
    }
    std::optional<std::string> found;
    // A credential stored under the service with a different user name counts as none.
    if (credential->UserName && narrow(credential->UserName) == user && credential->CredentialBlobSize > 0) {
      // CredentialBlobSize is in bytes; dividing by sizeof(wchar_t) gives characters, e.g. 88
      // bytes become 44 characters.
      std::wstring text(reinterpret_cast<const wchar_t*>(credential->CredentialBlob),
                        credential->CredentialBlobSize / sizeof(wchar_t));
      found = narrow(text);
    }
    ::CredFree(credential);
    return found;
  }

  bool write(const std::string& service, const std::string& user, const std::string& password) override {
    std::wstring target = widen(service), name = widen(user), secret = widen(password);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = name.data();
    // Byte count of the UTF-16 text, the same figure read divides back into characters.
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size() * sizeof(wchar_t));
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(secret.data());
    // CRED_PERSIST_ENTERPRISE keeps the credential across logon sessions and lets it roam with the
    // user profile.
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    if (::CredWriteW(&credential, 0)) return true;
    note_failure("CredWrite failed with code " + std::to_string(::GetLastError()));
    return false;
  }

 private:
  static std::wstring widen(const std::string& text) {
    // The first call measures the wide length and the second converts into a buffer of that size.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
  }
  static std::string narrow(const std::wstring& text) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> os_credential_store() { return std::make_shared<CredentialManagerStore>(); }

#else

// No store exists on this platform, so callers get nullptr.
std::shared_ptr<CredentialStore> os_credential_store() {
  note_failure("no credential store on this platform");
  return nullptr;
}

#endif

}  // namespace ondrel::core
