/*
 * Keeps named credential profiles in one Fernet-encrypted JSON file. Every read decrypts the whole
 * file through read_profiles, which needs the cipher. cipher() finds the key once per store
 * object, from the environment or the credential store depending on the backend, and keeps it. set
 * and remove take the in-process mutex and then the lock file, read the whole profile map, change
 * it and write all of it back through write_profiles. Strings holding a key or plaintext are
 * overwritten with OPENSSL_cleanse when they leave scope.
 */
#include "core/secrets.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include <openssl/crypto.h>

#include "core/audit.h"
#include "core/fernet.h"
#include "core/keyring.h"
#include "util/atomic_file.h"
#include "util/file_lock.h"
#include "util/json_text.h"
#include "util/logging.h"

namespace ondrel::core {

namespace fs = std::filesystem;

// set does not consult this list: fields outside it are stored as given.
const std::vector<std::string> KNOWN_FIELDS = {
    "kind",    "file",    "srvr",    "ref",     "ib_user", "ib_password", "cluster_user", "cluster_password",
    "dbms",    "db_host", "db_name", "db_user", "db_password", "note"};

const std::string KEYRING_SERVICE = "mcp-ondrel";
const std::string KEYRING_USER = "fernet-key";
const std::string KEY_ENV_VAR = "MCP_ONDREL_KEY";
// Only non-empty secret values are replaced, so a redacted view still shows which secrets are
// unset.
const std::string REDACTED = "***set***";

namespace {

const std::string ENV_MESSAGE =
    "secret_backend=env but $MCP_ONDREL_KEY is not set. Generate one with: "
    "head -c 32 /dev/urandom | base64 | tr '+/' '-_'";
const std::string KEYRING_MESSAGE = "secret_backend=keyring but no OS keyring is available";
const std::string AUTO_MESSAGE =
    "no secret key available: install an OS keyring backend or set $MCP_ONDREL_KEY (a base64 Fernet key)";
const std::string DECRYPT_MESSAGE =
    "cannot decrypt secrets.enc \xE2\x80\x94 wrong key for this store (rotated/replaced MCP_ONDREL_KEY or keyring "
    "entry?)";
const std::string SHAPE_MESSAGE =
    "secrets.enc decrypts but does not hold a profile document (a JSON object whose 'profiles' maps names to "
    "mappings)";

// Overwrites a string holding key or plaintext material before it is freed.
struct Wipe {
  // Holds a reference, so the string must outlive the Wipe; declaring it after the string makes it
  // run first on scope exit, including during an exception.
  std::string& text;
  ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::optional<std::string> key_from_env() {
  const char* value = std::getenv(KEY_ENV_VAR.c_str());
  // An empty value counts as unset, so the backend reports a missing key instead of rejecting an
  // empty one.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Only null and "" are empty; 0, false and [] are real values, which set stores and redacted_view
// masks.
bool is_empty_value(const json& value) { return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()); }

// Creates the store's directory owner-only when it is missing.
void ensure_directory(const fs::path& dir) {
  // Only a missing directory is created and restricted; an existing one keeps its permissions, and
  // a failure to restrict is ignored.
  if (dir.empty() || fs::is_directory(dir)) return;
  fs::create_directories(dir);
  std::error_code ignored;
  fs::permissions(dir, fs::perms::owner_all, ignored);
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Any open failure is reported as permission denied, whatever the cause.
  if (!in) throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::permission_denied));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
  return data;
}

// Blanks and line ends around the token carry no meaning (a hand-copied file may end in one).
std::string_view trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // Example: " tok\r\n" has first 1 and last 3, giving "tok".
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

bool is_secret_field(const std::string& name) { return looks_secret(name); }

json redacted_view(const json& fields) {
  json view = json::object();
  if (!fields.is_object()) return view;
  for (const auto& [name, value] : fields.items())
    view[name] = is_secret_field(name) && !is_empty_value(value) ? json(REDACTED) : value;
  return view;
}

SecretStore::SecretStore(fs::path path, std::string backend)
    : SecretStore(std::move(path), std::move(backend), os_credential_store()) {}

SecretStore::SecretStore(fs::path path, std::string backend, std::shared_ptr<CredentialStore> credentials)
    : path_(std::move(path)), backend_(std::move(backend)), credentials_(std::move(credentials)) {
  // Checked before anything else; the key is looked up only later, on the first cipher() call.
  if (backend_ != "auto" && backend_ != "keyring" && backend_ != "env")
    throw std::invalid_argument("secret backend must be 'auto', 'keyring' or 'env'");
}

SecretStore::~SecretStore() = default;

fs::path SecretStore::lock_path() const { return fs::path(path_.string() + ".lock"); }

std::optional<std::string> SecretStore::key_from_credential_store(bool may_create) const {
  if (!credentials_) return std::nullopt;
  // An empty stored entry counts as absent, so with may_create a new key is generated and written
  // over it.
  if (auto key = credentials_->read(KEYRING_SERVICE, KEYRING_USER); key && !key->empty()) return key;
  if (!may_create) return std::nullopt;
  std::string key = Fernet::generate_key();
  // A refused write returns no key, so no file is encrypted with a key the store did not keep.
  if (!credentials_->write(KEYRING_SERVICE, KEYRING_USER, key)) return std::nullopt;
  util::logger("secrets")->info("generated a new store key in the OS keyring (service {}, user {})", KEYRING_SERVICE,
                                KEYRING_USER);
  return key;
}

// Looks the key up on first use and keeps the cipher; a failed lookup keeps nothing, so the
// next call tries again.
std::shared_ptr<const Fernet> SecretStore::cipher() const {
  std::lock_guard guard(cipher_mutex_);
  if (cipher_) return cipher_;
  std::error_code ec;
  // A new key may be generated only while the store file does not exist and that could be checked;
  // otherwise a fresh key would leave existing secrets undecryptable.
  const bool may_create = !fs::exists(path_, ec) && !ec;
  std::optional<std::string> key;
  std::string source;
  if (backend_ == "env") {
    key = key_from_env();
    source = "$" + KEY_ENV_VAR;
    if (!key) throw SecretStoreError(ENV_MESSAGE);
  } else if (backend_ == "keyring") {
    key = key_from_credential_store(may_create);
    source = "the OS keyring entry";
    if (!key) throw SecretStoreError(KEYRING_MESSAGE);
  } else {
    // In auto the credential store is tried before $MCP_ONDREL_KEY; source records which one
    // supplied the key, for the error message.
    key = key_from_credential_store(may_create);
    source = "the OS keyring entry";
    if (!key) {
      key = key_from_env();
      source = "$" + KEY_ENV_VAR;
    }
    if (!key) throw SecretStoreError(AUTO_MESSAGE);
  }
  Wipe wipe{*key};
  try {
    cipher_ = std::make_shared<const Fernet>(*key);
  } catch (const InvalidFernetKey&) {
    // The message names only the source, never the key text.
    throw SecretStoreError("the key in " + source + " is not a valid Fernet key (32 bytes in URL-safe base64)");
  }
  return cipher_;
}

json SecretStore::read_profiles() const {
  std::error_code ec;
  // A missing file reads as no profiles, but an error while checking is thrown, so an inaccessible
  // path is not taken for an empty store.
  if (!fs::exists(path_, ec)) {
    if (ec) throw fs::filesystem_error("cannot access", path_, ec);
    return json::object();
  }
  std::string data = read_bytes(path_);
  std::string_view token = trim(data);
  // A blank file also reads as empty, before cipher() is called, so no key is needed for it.
  if (token.empty()) return json::object();
  auto fernet = cipher();
  std::string plain;
  try {
    plain = fernet->decrypt(token);
  } catch (const InvalidToken&) {
    throw SecretStoreError(DECRYPT_MESSAGE);
  }
  Wipe wipe{plain};
  // Parse errors are not passed on: their text quotes pieces of the plaintext.
  json document = json::parse(plain, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) throw SecretStoreError(SHAPE_MESSAGE);
  auto it = document.find("profiles");
  // A document without 'profiles' reads as empty; a 'profiles' of the wrong type, or any
  // non-object profile, is an error.
  if (it == document.end()) return json::object();
  if (!it->is_object()) throw SecretStoreError(SHAPE_MESSAGE);
  for (const auto& [name, profile] : it->items())
    if (!profile.is_object()) throw SecretStoreError(SHAPE_MESSAGE);
  return std::move(*it);
}

void SecretStore::write_profiles(const json& profiles) const {
  ensure_directory(path_.parent_path());
  json document = json::object();
  document["version"] = 1;
  document["profiles"] = profiles;
  // Written with ASCII-only escapes, so the plaintext holds no raw non-ASCII bytes.
  std::string plain = util::dump_line(document, /*ensure_ascii=*/true);
  Wipe wipe{plain};
  // For a store that does not exist yet, this is where cipher() may generate and save a new key.
  std::string token = cipher()->encrypt(plain);
  util::write_file_atomic(path_, token, fs::perms::owner_read | fs::perms::owner_write,
                          fs::path(path_.string() + ".tmp"));
}

std::vector<std::string> SecretStore::list_names() const {
  json all = read_profiles();
  std::vector<std::string> names;
  for (const auto& [name, profile] : all.items()) names.push_back(name);
  // ordered_json keeps insertion order, so sorting is what gives the documented name order.
  std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order
  return names;
}

bool SecretStore::exists(const std::string& name) const { return read_profiles().contains(name); }

std::optional<json> SecretStore::get(const std::string& name) const {
  json all = read_profiles();
  auto it = all.find(name);
  if (it == all.end()) return std::nullopt;
  return std::move(*it);
}

json SecretStore::profiles() const { return read_profiles(); }

json SecretStore::set(const std::string& name, const json& fields, bool replace, bool* existed) {
  // The mutex orders this object's threads and the lock file orders processes; the directory must
  // exist before the lock file can be made in it.
  std::lock_guard guard(update_mutex_);
  ensure_directory(path_.parent_path());
  util::FileLock lock(lock_path());
  json all = read_profiles();
  auto it = all.find(name);
  if (existed) *existed = it != all.end();
  // With replace the profile starts empty, so stored fields absent from fields are dropped.
  // Example: stored {ib_user:a, ib_password:x} and fields {ib_password:""} keep both fields; with
  // replace the stored profile becomes {}.
  json profile = replace || it == all.end() ? json::object() : *it;
  // A non-object fields value changes nothing, but the profile is still stored, empty when it is
  // new or replace is set.
  if (fields.is_object())
    for (const auto& [field, value] : fields.items())
      if (!is_empty_value(value)) profile[field] = value;
  all[name] = profile;
  write_profiles(all);
  return redacted_view(profile);
}

bool SecretStore::remove(const std::string& name) {
  std::lock_guard guard(update_mutex_);
  ensure_directory(path_.parent_path());
  util::FileLock lock(lock_path());
  json all = read_profiles();
  // An unknown name returns before any write, so neither the store file nor a key is created.
  if (!all.contains(name)) return false;
  all.erase(name);
  write_profiles(all);
  return true;
}

json SecretStore::describe(const std::string& name) const {
  // Reads and decrypts the whole store even for one profile.
  auto profile = get(name);
  return profile ? redacted_view(*profile) : json::object();
}

}  // namespace ondrel::core
