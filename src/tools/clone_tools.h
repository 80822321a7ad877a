// Copies of infobases to try changes on: clone_infobase (a file infobase, by copying its base file
// or through dump/create/restore) and prepare_test_copy (a file or client-server copy with its
// scheduled jobs denied and a credential profile registered for it). Dry runs until execute=true.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "mcp/tool.h"
#include "tools/common.h"

namespace ondrel::tools {

// The base file of a file infobase: configuration and data in one file.
inline constexpr const char* _BASE_FILE = "1Cv8.1CD";
// Time limit of the scheduled-jobs command, in seconds.
inline constexpr int SCHEDULED_JOBS_TIMEOUT = 120;

struct CloneInfobaseArgs {
  std::string profile;
  std::string target_dir;
  std::string method = "copy";  // or "dump"
  std::optional<std::string> platform_version;
  bool execute = false;
};

struct PrepareTestCopyArgs {
  std::string profile;
  std::string target;  // a directory for a file base, the new database name for a client-server base
  std::optional<std::string> register_profile;  // absent: <profile>-test; empty: register nothing
  bool disable_scheduled_jobs = true;
  std::string ras = "localhost:1545";
  std::optional<std::string> platform_version;
  bool execute = false;
};

// The result mapping (first key status). Refusals are error results; OneCError from the runners
// of the dump method and secret-store errors are thrown.
json clone_infobase_result(const CloneInfobaseArgs& args);
// The same on a context already resolved (the tool resolves the profile and build first).
json clone_infobase_in(OperationContext& ctx, const CloneInfobaseArgs& args);
std::string clone_infobase(const CloneInfobaseArgs& args);

// Clone, then scheduled jobs (every failure of that step is reported inside it), then the copy
// profile stored without replacing what an existing profile of that name holds. Always audited.
std::string prepare_test_copy(const PrepareTestCopyArgs& args);

// A path as the tools show it: repeated separators and "." parts dropped, no trailing separator.
std::string normalised_path(const std::string& path);

// The two tools in catalogue order, both slow.
std::vector<mcp::ToolDecl> clone_tool_decls();

}  // namespace ondrel::tools
