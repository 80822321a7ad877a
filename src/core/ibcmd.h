// The standalone-server utility runner: locates `ibcmd`, builds the DBMS connection options of a
// server credential profile, shows command lines with passwords masked, and runs them with a
// time limit and an --out log (or only shows them).
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/onec_cli.h"
#include "core/platform.h"

namespace ondrel::core::ibcmd {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Default time limit of one ibcmd command, in seconds.
inline constexpr int DEFAULT_TIMEOUT = 3600;

// A profile's dbms value (lower-cased) to the utility's --dbms= name.
extern const std::map<std::string, std::string, std::less<>> DBMS_MAP;

// The ibcmd path and its build, for `version` (a prefix) or the newest build with ibcmd.
// OneCError "no installed 1C platform found[ matching '<v>']" or "ibcmd not found in <bin> — ...".
std::pair<fs::path, PlatformInstall> resolve_ibcmd(const std::optional<std::string>& version = std::nullopt);
// The same over a given list of builds (newest first).
std::pair<fs::path, PlatformInstall> resolve_ibcmd(const std::optional<std::string>& version,
                                                   const std::vector<PlatformInstall>& installs);

// --dbms, --database-server, <user_flag>, --database-password (always), --database-name, then
// --data, --name (with_name and a ref), --user/--password (with_ib_auth and an ib_user).
// OneCError for an unmapped dbms or a missing db_host / db_user / db_name.
std::vector<std::string> dbms_args(const json& profile, const std::string& user_flag = "--db-user",
                                   const std::optional<std::string>& data_dir = std::nullopt,
                                   bool with_ib_auth = false, bool with_name = true);

// One argument as shown: the value of --database-password=, --password= or --db-password= is ***.
std::string mask_arg(std::string_view arg);

// The masked arguments joined by blanks, each wrapped in double quotes when it holds a blank.
std::string display(const std::vector<std::string>& argv);

// The vector run() launches: the ibcmd path, the subcommand, then --out <log> at the very end.
std::vector<std::string> command_argv(const fs::path& ibcmd_path, const std::vector<std::string>& subcommand,
                                      const std::optional<fs::path>& out_log);

// Runs the command (or, when execute is false, only shows it); the log is the --out file, else
// the console. OneCError "ibcmd not found: <path>" / "ibcmd timed out after <n>s".
CommandResult run(const fs::path& ibcmd_path, const std::vector<std::string>& subcommand,
                  const std::optional<fs::path>& out_log = std::nullopt, int timeout = DEFAULT_TIMEOUT,
                  bool execute = true, const std::optional<std::string>& artifact = std::nullopt);

}  // namespace ondrel::core::ibcmd
