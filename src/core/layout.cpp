/*
 * Maps one stack root to the fixed tree beneath it. Each accessor joins a fixed name onto the root
 * or onto a first-level directory, so only the root is stored and every path follows it. ensure()
 * builds the skeleton on disk, then narrows the permissions of the secrets directory.
 */
#include "core/layout.h"

#include <system_error>
#include <utility>

namespace ondrel::core {

Layout::Layout(fs::path root) : root_(std::move(root)) {}

fs::path Layout::servers_dir() const { return root_ / "servers"; }
fs::path Layout::data_dir() const { return root_ / "data"; }
fs::path Layout::etc_dir() const { return root_ / "etc"; }
fs::path Layout::secrets_dir() const { return root_ / "secrets"; }
fs::path Layout::logs_dir() const { return root_ / "logs"; }
fs::path Layout::runtime_dir() const { return root_ / "runtime"; }
fs::path Layout::previous_dir() const { return root_ / "previous"; }
fs::path Layout::models_dir() const { return root_ / "models"; }
// Second-level directories hang off data_dir(), so configs_dir() for root /srv/stack is
// /srv/stack/data/configs.
fs::path Layout::configs_dir() const { return data_dir() / "configs"; }
fs::path Layout::hbk_dir() const { return data_dir() / "hbk"; }
fs::path Layout::backups_dir() const { return data_dir() / "backups"; }
fs::path Layout::extensions_dir() const { return data_dir() / "extensions"; }
fs::path Layout::tasks_dir() const { return data_dir() / "tasks"; }

fs::path Layout::ondrel_yaml() const { return etc_dir() / "ondrel.yaml"; }
fs::path Layout::onec_configs_yaml() const { return etc_dir() / "onec.configs.yaml"; }
fs::path Layout::querydb_config() const { return etc_dir() / "querydb.config.json"; }
fs::path Layout::connector_config() const { return etc_dir() / "connector.config.json"; }
fs::path Layout::secrets_file() const { return secrets_dir() / "secrets.enc"; }
fs::path Layout::audit_log() const { return logs_dir() / "audit.log"; }

fs::path Layout::server_dir(const std::string& name) const { return servers_dir() / name; }
fs::path Layout::config_source_dir(const std::string& slug) const { return configs_dir() / slug; }

void Layout::ensure() const {
  // runtime and previous are created by the code that fills them.
  for (const fs::path& dir : {servers_dir(), configs_dir(), hbk_dir(), backups_dir(), extensions_dir(), tasks_dir(),
                              etc_dir(), secrets_dir(), logs_dir(), models_dir()}) {
    // create_directories also makes missing parents, so creating configs_dir() and its siblings
    // creates data_dir() on the way; that is why data_dir() is not in the list.
    fs::create_directories(dir);
  }
  // Owner-only whatever the umask; where that cannot be set the store's own checks remain.
  std::error_code ignored;
  // Runs after the loop so the directory already exists; replace sets exactly rwx for the owner
  // and clears the group and other bits, and the error_code overload keeps a failure from throwing
  // out of ensure().
  fs::permissions(secrets_dir(), fs::perms::owner_all, fs::perm_options::replace, ignored);
}

}  // namespace ondrel::core
