// The 1C designer tools: one designer batch command each against the infobase of a credential
// profile (check, list/dump/load/delete extensions, apply the configuration, dump and restore a
// .dt, take an external processor apart and assemble one). Read-only ones run at once; ones that
// change an infobase or build a file are dry runs until execute=true. Every call, dry runs
// included, is audited under the tool's name.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "mcp/tool.h"
#include "tools/common.h"

namespace ondrel::tools {

// Time limit of the designer tools, in seconds (list_extensions has its own, shorter one).
inline constexpr int DESIGNER_TOOL_TIMEOUT = 1800;
inline constexpr int LIST_EXTENSIONS_TIMEOUT = 300;

struct CheckConfigArgs {
  std::string profile;
  std::optional<std::vector<std::string>> checks;  // absent or empty: -ConfigLogIntegrity
  std::optional<std::string> extension;
  std::optional<std::string> platform_version;
  bool execute = true;
};

struct ListExtensionsArgs {
  std::string profile;
  std::optional<std::string> platform_version;
  bool execute = true;
};

struct BackupInfobaseArgs {
  std::string profile;
  std::optional<std::string> dest;  // absent: <backups_dir>/<slug(profile)>-<timestamp>.dt
  std::optional<std::string> platform_version;
  bool execute = true;
};

struct DumpExtensionArgs {
  std::string profile;
  std::string extension;
  std::optional<std::string> dest;  // absent: <extensions_dir>/<slug(extension)>-<timestamp>.cfe
  std::optional<std::string> platform_version;
  bool execute = true;
};

struct LoadExtensionArgs {
  std::string profile;
  std::string source;
  std::string extension;
  bool update_db = true;
  std::optional<std::string> platform_version;
  bool execute = false;
};

struct UpdateDbConfigArgs {
  std::string profile;
  std::optional<std::string> extension;
  bool server = false;
  std::optional<std::string> platform_version;
  bool execute = false;
};

struct DeleteExtensionArgs {
  std::string profile;
  std::string extension;
  std::optional<std::string> platform_version;
  bool execute = false;
};

struct RestoreInfobaseArgs {
  std::string profile;
  std::string source;
  std::optional<std::string> platform_version;
  bool execute = false;
};

struct DumpExternalProcessorArgs {
  std::string profile;
  std::string source;                   // the .epf/.erf on the host
  std::optional<std::string> dest_dir;  // absent: <extensions_dir>/<slug(stem)>-src
  std::optional<std::string> platform_version;
  bool execute = true;
};

struct BuildExternalProcessorArgs {
  std::string profile;
  std::optional<std::string> source_dir;
  std::optional<std::string> dest;     // absent: <extensions_dir>/<slug(dir name)>-<timestamp>.epf
  std::optional<std::string> task_id;  // wins over source_dir: the task's ext area
  std::string identity = "default";
  std::optional<std::string> platform_version;
  bool execute = false;
};

// Carried by every build result: a build that succeeds has not compiled anything.
inline constexpr const char* BUILD_NOTE = "Assembly is not a code check — run check_modules separately.";

// Each returns the YAML result: status, profile, platform, its own keys, the command's keys.
// Argument problems are error results; OneCError (bad profile kind, no 1cv8, missing program,
// time limit) and secret-store errors are thrown and write no audit line.
std::string check_config(const CheckConfigArgs& args);
std::string list_extensions(const ListExtensionsArgs& args);
std::string backup_infobase(const BackupInfobaseArgs& args);
std::string dump_extension(const DumpExtensionArgs& args);
std::string load_extension(const LoadExtensionArgs& args);
std::string update_db_config(const UpdateDbConfigArgs& args);
std::string delete_extension(const DeleteExtensionArgs& args);
std::string restore_infobase(const RestoreInfobaseArgs& args);
std::string dump_external_processor(const DumpExternalProcessorArgs& args);
std::string build_external_processor(const BuildExternalProcessorArgs& args);

// The two external-processor tools on a context already resolved: the result mapping (first key
// status). Refusals (missing source, empty task area, wrong target extension) are error results
// and write no audit line; nothing is created on disk unless executing.
json dump_external_processor_in(const OperationContext& ctx, const DumpExternalProcessorArgs& args);
json build_external_processor_in(const OperationContext& ctx, const BuildExternalProcessorArgs& args);

// The shared designer path: runs the batch with the log logs/<op>-<timestamp>.log, then audits
// op with execute, platform and batch (status ok unless it ran and failed; detail dry-run).
core::CommandResult run_designer_op(const std::string& op, core::Runtime& rt, const core::PlatformInstall& platform,
                                    const json& profile, const std::vector<std::string>& batch, bool execute,
                                    int timeout = DESIGNER_TOOL_TIMEOUT,
                                    const std::optional<std::string>& artifact = std::nullopt);

// The eight infobase and extension tools, in catalogue order.
std::vector<mcp::ToolDecl> infobase_tool_decls();

// dump_external_processor and build_external_processor, in catalogue order, both slow.
std::vector<mcp::ToolDecl> external_processor_tool_decls();

// The family the catalogue registers before the clone tools (the external processors come after them).
std::vector<mcp::ToolDecl> onec_tool_decls();

}  // namespace ondrel::tools
