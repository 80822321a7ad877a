// The operation context shared by the 1C tools: the profile and build a call works with, the
// names of logs and artifacts, the argument error that tools return as an error result, the
// merge of a command's mapping into a tool result, and the parameters every 1C tool declares.
#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/onec_cli.h"
#include "core/platform.h"
#include "core/runtime.h"
#include "mcp/tool.h"

namespace ondrel::tools {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// A problem with a tool's arguments; tools return it as an error result with its message.
class ToolInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What `resolve` hands a tool: the runtime, the full profile (secrets included: never returned),
// and the build to run.
struct OperationContext {
  core::Runtime& rt;
  json profile;
  core::PlatformInstall platform;
};

// Profile by name, then the build: `version`, else the profile's platform_version pin, else the
// newest with the capability (empty text = absent). ToolInputError "no such profile: '<name>'" or
// the no-usable-build message; secret-store errors pass through.
OperationContext resolve(const std::string& profile_name, const std::optional<std::string>& version = std::nullopt,
                         std::string_view capability = core::CAP_DESIGNER);

// Local time as %Y%m%d-%H%M%S.
std::string timestamp();

// A file-system-safe name: runs of characters other than ASCII letters, digits, . _ - become
// one -, leading/trailing - and . dropped, lower case; "config" when nothing is left.
std::string slugify(std::string_view value);

// <logs_dir>/<op>-<timestamp>.log
fs::path log_path(const core::Runtime& rt, const std::string& op);

// The value when given and non-empty, else none.
std::optional<std::string> non_empty(const std::optional<std::string>& value);

// `head`'s keys followed by the command's mapping (CommandResult::as_dict), in order.
json with_command(json head, const core::CommandResult& result);

// What the agent reads about `profile` and `platform_version` unless a tool family words it its own way.
inline constexpr std::string_view PROFILE_DESCRIPTION =
    "credential profile name (see list_profiles); its secrets are resolved on the host and never returned";
inline constexpr std::string_view PLATFORM_VERSION_DESCRIPTION =
    "build version prefix for this call (e.g. 8.3.24); default: the profile's pinned build, else the newest build "
    "with a designer";

// The required string parameter `profile`.
mcp::ParamDecl profile_param(std::string_view description = PROFILE_DESCRIPTION);

// The optional string parameter `platform_version` (default null).
mcp::ParamDecl platform_version_param(std::string_view description = PLATFORM_VERSION_DESCRIPTION);

// The boolean parameter `execute` with the given default.
mcp::ParamDecl execute_param(bool default_value, std::string_view description);

}  // namespace ondrel::tools
