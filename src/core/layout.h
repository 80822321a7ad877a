// Layout: every fixed directory and file under the stack root, derived from the root alone.
#pragma once
#include <filesystem>
#include <string>

namespace ondrel::core {

namespace fs = std::filesystem;

class Layout {
 public:
  explicit Layout(fs::path root);

  const fs::path& root() const { return root_; }
  fs::path servers_dir() const;
  fs::path data_dir() const;
  fs::path etc_dir() const;
  fs::path secrets_dir() const;
  fs::path logs_dir() const;
  fs::path runtime_dir() const;
  fs::path previous_dir() const;
  fs::path models_dir() const;
  fs::path configs_dir() const;
  fs::path hbk_dir() const;
  fs::path backups_dir() const;
  fs::path extensions_dir() const;
  fs::path tasks_dir() const;

  fs::path ondrel_yaml() const;
  fs::path onec_configs_yaml() const;
  fs::path querydb_config() const;
  fs::path connector_config() const;
  fs::path secrets_file() const;
  fs::path audit_log() const;

  fs::path server_dir(const std::string& name) const;
  fs::path config_source_dir(const std::string& slug) const;

  // Creates the skeleton (idempotent, never deletes); secrets gets mode 0700. Throws fs errors.
  void ensure() const;

 private:
  fs::path root_;
};

}  // namespace ondrel::core
