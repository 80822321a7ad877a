// The source tools: list the metadata objects of a configuration dump, load a dump (whole, or just
// some objects and files, optionally with a task's overlay on top) into a profile's infobase with
// the module check and database update after it, and the stand-alone module check.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool.h"
#include "tools/common.h"

namespace ondrel::tools {

// The platform's incremental-dump bookkeeping file at the top of a hierarchical dump.
inline constexpr std::string_view DUMP_INFO = "ConfigDumpInfo.xml";
// Time limit of every load, check and database update of these tools, in seconds.
inline constexpr int SOURCE_TOOL_TIMEOUT = 3600;

struct ListSourceObjectsArgs {
  std::string slug{};
  std::string kind{};         // empty: every kind
  std::string name_filter{};  // part of the object name, any letter case
  std::int64_t limit = 200;  // 0: unbounded
};

struct LoadConfigSourceArgs {
  std::string profile{};
  std::string slug{};
  std::optional<std::vector<std::string>> objects{};
  std::optional<std::vector<std::string>> files{};  // dump-relative paths
  std::optional<std::string> task_id{};
  std::string identity = "default";
  std::optional<std::string> extension{};
  bool check = true;
  bool update_db = false;
  std::optional<std::string> platform_version{};
  bool execute = false;
};

struct CheckModulesArgs {
  std::string profile{};
  std::optional<std::string> extension{};
  std::optional<std::vector<std::string>> contexts{};  // absent or empty: CHECK_CONTEXTS
  std::optional<std::string> platform_version{};
  bool execute = true;
};

// The objects of the export registered for `slug`, in the dump's own form. Read-only, not audited.
std::string list_source_objects(const ListSourceObjectsArgs& args);
// Resolves the profile and build, then load_config_source_in. OneCError from the runner is thrown.
std::string load_config_source(const LoadConfigSourceArgs& args);
// Resolves the profile and build, then check_modules_in. OneCError from the runner is thrown.
std::string check_modules(const CheckModulesArgs& args);

// The same on a context already resolved (the tool functions above resolve it first).
std::string load_config_source_in(const OperationContext& ctx, const LoadConfigSourceArgs& args);
std::string check_modules_in(const OperationContext& ctx, const CheckModulesArgs& args);

// The directory of the first onec.configs.yaml entry named `slug` with a non-empty path, else
// <configs_dir>/<slug>. `slug` must already be slugified.
std::filesystem::path _source_dir(const core::Runtime& rt, const std::string& slug);

// Dump-relative, '/'-separated paths of the objects (each from the first root that has it: `root`,
// then `extra_roots`) and of the files (safe_relpath, present in some root), repeats dropped.
// ToolInputError with every problem joined by "; "; SandboxError from safe_relpath passes through.
std::vector<std::string> _resolve_targets(const std::filesystem::path& root,
                                          const std::optional<std::vector<std::string>>& objects,
                                          const std::optional<std::vector<std::string>>& files,
                                          const std::vector<std::filesystem::path>& extra_roots = {});

// list_source_objects, load_config_source, check_modules; the last two are slow.
std::vector<mcp::ToolDecl> source_tool_decls();

}  // namespace ondrel::tools
