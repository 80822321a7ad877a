// The operating system's credential store, reduced to what the profile store needs: one
// password read and written by service and user name. libsecret (Secret Service over D-Bus) on
// Linux, Credential Manager on Windows; elsewhere there is none.
#pragma once
#include <memory>
#include <optional>
#include <string>

namespace ondrel::core {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored password, or nullopt when there is none or the store cannot be used. Never throws.
  virtual std::optional<std::string> read(const std::string& service, const std::string& user) = 0;
  // Stores (or replaces) the password; false on any failure. Never throws.
  virtual bool write(const std::string& service, const std::string& user, const std::string& password) = 0;
};

// The platform's credential store; nullptr when the platform has no such facility.
std::shared_ptr<CredentialStore> os_credential_store();

}  // namespace ondrel::core
