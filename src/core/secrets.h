// SecretStore: named credential profiles kept in one Fernet-encrypted file.
#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>

namespace ondrel::core {

class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretStore {
 public:
  // backend: "auto", "keyring" or "env". No key is looked up here.
  SecretStore(std::filesystem::path path, std::string backend);

  const std::filesystem::path& path() const { return path_; }
  const std::string& backend() const { return backend_; }

 private:
  std::filesystem::path path_;
  std::string backend_;
};

}  // namespace ondrel::core
