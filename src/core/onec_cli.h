// The 1C command-line runner: turns a credential profile, a platform build and batch keys into
// the argument vector of `1cv8` (DESIGNER, ENTERPRISE, CREATEINFOBASE), shows it with passwords
// masked, and either returns that line (a dry run) or runs it with a time limit and reads its log.
#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform.h"

namespace ondrel::core {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Raised by the 1C command layer; its message is written for the agent.
class OneCError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Default time limits, in seconds.
inline constexpr int DESIGNER_TIMEOUT = 600;
inline constexpr int ENTERPRISE_TIMEOUT = 3600;
inline constexpr int CREATEINFOBASE_TIMEOUT = 600;

// The outcome of one external command.
struct CommandResult {
  bool executed = false;
  std::string command;                  // the display line (masked, quoted)
  std::optional<int> returncode;        // absent for a dry run
  std::optional<bool> success;          // absent for a dry run; true exactly for exit code 0
  std::string log;                      // the /Out log or, failing that, the console output
  std::optional<std::string> artifact;  // as the caller passed it

  // executed, command, then dry_run: true | returncode, success, artifact (non-empty), log (non-empty).
  json as_dict() const;
};

// The build that will run a command: by version prefix, else the newest with the capability.
// Throws OneCError with one of the four no-usable-build messages. Scans the host.
PlatformInstall resolve_platform(const std::optional<std::string>& version = std::nullopt,
                                 std::string_view capability = CAP_DESIGNER);
// The same over a given list of builds (newest first), for callers that already scanned.
PlatformInstall resolve_platform(const std::optional<std::string>& version, std::string_view capability,
                                 const std::vector<PlatformInstall>& installs);

// /F <file> or /S <srvr>/<ref> from the profile's kind; OneCError when kind or fields are wrong.
std::vector<std::string> connection_args(const json& profile);

// /N<user> /P<password> (bare /P without a password); nothing when ib_user is empty or absent.
std::vector<std::string> auth_args(const json& profile);

// One argument as shown: /P<x> becomes /P*** (not /Proxy...), DBPwd="..." and SPwd="..." values become ***.
std::string mask_arg(std::string_view arg);

// The masked arguments joined by blanks, each wrapped in double quotes when it holds a blank or tab.
std::string display(const std::vector<std::string>& argv);

// The argument vectors of the three modes; OneCError when the build has no 1cv8 (or from connection_args).
std::vector<std::string> designer_argv(const PlatformInstall& platform, const json& profile,
                                       const std::vector<std::string>& batch, const fs::path& out_log);
std::vector<std::string> enterprise_argv(const PlatformInstall& platform, const json& profile, const std::string& epf,
                                         const std::optional<std::string>& c_param,
                                         const std::optional<fs::path>& out_log);
std::vector<std::string> createinfobase_argv(const PlatformInstall& platform, const std::string& conn_string,
                                             const fs::path& out_log, const std::optional<std::string>& add_to_list);

// Builds the mode's vector and hands it to _execute.
CommandResult run_designer(const PlatformInstall& platform, const json& profile, const std::vector<std::string>& batch,
                           const fs::path& out_log, int timeout = DESIGNER_TIMEOUT, bool execute = true,
                           const std::optional<std::string>& artifact = std::nullopt);
CommandResult run_enterprise(const PlatformInstall& platform, const json& profile, const std::string& epf,
                             const std::optional<std::string>& c_param = std::nullopt,
                             const std::optional<fs::path>& out_log = std::nullopt, int timeout = ENTERPRISE_TIMEOUT,
                             bool execute = true, const std::optional<std::string>& artifact = std::nullopt);
CommandResult run_createinfobase(const PlatformInstall& platform, const std::string& conn_string,
                                 const fs::path& out_log, const std::optional<std::string>& add_to_list = std::nullopt,
                                 int timeout = CREATEINFOBASE_TIMEOUT, bool execute = true,
                                 const std::optional<std::string>& artifact = std::nullopt);

// File="<directory>";Locale="<locale>";
std::string file_conn_string(const std::string& directory, const std::string& locale = "ru_RU");

// Dry run: the display line only, nothing created. Otherwise creates the log's parent, runs argv
// (no shell) for at most `timeout` seconds and reads the log. OneCError "1C binary not found:
// <path>" / "command timed out after <n>s"; a program that exists but cannot start throws
// std::system_error.
CommandResult _execute(const std::vector<std::string>& argv, const std::optional<fs::path>& out_log, int timeout,
                       bool execute, const std::optional<std::string>& artifact = std::nullopt);

// A /Out log as text: UTF-8 (BOM dropped), else windows-1251, else UTF-16, else lossy UTF-8;
// trimmed; empty when the file is missing.
std::string _read_log(const fs::path& path);

}  // namespace ondrel::core
