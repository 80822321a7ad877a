// SecretStore: named credential profiles kept in one Fernet-encrypted file, whose key lives in
// the OS credential store or in $MCP_ONDREL_KEY. Owns the file format, the key lookup, the
// redacted view, and the serialisation of updates (a mutex in-process, a lock file across processes).
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondrel::core {

using json = nlohmann::ordered_json;

class CredentialStore;
class Fernet;

class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The profile fields the system knows, in their fixed order.
extern const std::vector<std::string> KNOWN_FIELDS;

// Where the key lives in the OS credential store, and its environment variable.
extern const std::string KEYRING_SERVICE;
extern const std::string KEYRING_USER;
extern const std::string KEY_ENV_VAR;

// The text that replaces a non-empty secret value in a redacted view.
extern const std::string REDACTED;

// True when the field name looks secret (the same words that the audit log masks).
bool is_secret_field(const std::string& name);

// A copy of fields in their order with every non-empty secret value replaced by "***set***".
json redacted_view(const json& fields);

class SecretStore {
 public:
  // backend: "auto", "keyring" or "env" (std::invalid_argument otherwise). No key is looked up here.
  SecretStore(std::filesystem::path path, std::string backend);
  // The same with the credential store given (nullptr: none); used where the OS one must not be.
  SecretStore(std::filesystem::path path, std::string backend, std::shared_ptr<CredentialStore> credentials);
  ~SecretStore();

  const std::filesystem::path& path() const { return path_; }
  const std::string& backend() const { return backend_; }

  // Profile names in code-point order.
  std::vector<std::string> list_names() const;
  bool exists(const std::string& name) const;
  // The full profile, secrets included: for the system's own use, never for an agent.
  std::optional<json> get(const std::string& name) const;
  // Every profile by name in stored order, secrets included (one read of the file).
  json profiles() const;

  // Merges fields (a mapping; null and "" values skipped) into the named profile, or rebuilds it
  // from them with replace; writes the store; returns the redacted view of the stored profile.
  // `existed` (when given) receives whether the name was stored before, read under the same lock.
  json set(const std::string& name, const json& fields, bool replace = false, bool* existed = nullptr);

  // Removes the profile; false (and nothing written) when there was none.
  bool remove(const std::string& name);

  // The redacted view of the named profile, or an empty mapping when there is none.
  json describe(const std::string& name) const;

 private:
  std::shared_ptr<const Fernet> cipher() const;
  std::optional<std::string> key_from_credential_store(bool may_create) const;
  json read_profiles() const;
  void write_profiles(const json& profiles) const;
  std::filesystem::path lock_path() const;

  std::filesystem::path path_;
  std::string backend_;
  std::shared_ptr<CredentialStore> credentials_;
  mutable std::mutex cipher_mutex_;
  mutable std::shared_ptr<const Fernet> cipher_;
  std::mutex update_mutex_;
};

}  // namespace ondrel::core
