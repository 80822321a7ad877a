// The server-side infobase tools: back up, restore, clone, load an extension into, apply the
// configuration of, and export the configuration of a client-server infobase with `ibcmd`,
// straight on its DBMS. Every one is a dry run returning the masked command until execute=true,
// and every call, dry runs included, is audited under the tool's name.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "mcp/tool.h"
#include "tools/common.h"

namespace ondrel::tools {

struct ServerBackupArgs {
  std::string profile;
  std::optional<std::string> dest;      // absent: <backups_dir>/<slug(profile)>-<timestamp>.dt
  std::optional<std::string> data_dir;  // absent: <stack_root>/data/ibcmd/<slug(profile)>
  std::optional<std::string> platform_version;
  bool execute = false;
};

struct ServerRestoreArgs {
  std::string profile;
  std::string source;
  bool create_database = false;
  std::optional<std::string> data_dir;
  std::optional<std::string> platform_version;
  bool execute = false;
};

struct ServerCloneArgs {
  std::string profile;
  std::string target_db_name;
  std::optional<std::string> target_data_dir;  // absent: <stack_root>/data/ibcmd/<slug(profile)>-clone
  std::optional<std::string> platform_version;
  bool execute = false;
};

struct ServerLoadExtensionArgs {
  std::string profile;
  std::string source_cfe;
  std::string extension;
  std::optional<std::string> name_prefix;
  std::optional<std::string> purpose;
  std::optional<std::string> data_dir;
  std::optional<std::string> platform_version;
  bool execute = false;
};

struct ServerUpdateDbConfigArgs {
  std::string profile;
  std::optional<std::string> extension;  // absent: the main configuration
  std::optional<std::string> data_dir;
  std::optional<std::string> platform_version;
  bool execute = false;
};

struct ServerConfigExportArgs {
  std::string profile;
  std::optional<std::string> slug;  // absent: the profile name; slugified either way
  bool register_export = true;      // the `register` parameter
  std::optional<std::string> data_dir;
  std::optional<std::string> platform_version;
  bool execute = false;
};

// Time limit of every server-side command, in seconds.
inline constexpr int SERVER_TOOL_TIMEOUT = 3600;

// Each returns the YAML result (no platform key). Profile, kind, ibcmd and DBMS-option problems
// are error results and write no audit line; a missing ibcmd at launch or a passed time limit
// throws OneCError (not audited); secret-store errors pass through.
std::string server_backup_infobase(const ServerBackupArgs& args);
std::string server_restore_infobase(const ServerRestoreArgs& args);
std::string server_clone_infobase(const ServerCloneArgs& args);
std::string server_load_extension(const ServerLoadExtensionArgs& args);
std::string server_update_db_config(const ServerUpdateDbConfigArgs& args);
std::string server_config_export(const ServerConfigExportArgs& args);

// The six tools in catalogue order, all slow.
std::vector<mcp::ToolDecl> server_tool_decls();

}  // namespace ondrel::tools
