// The cluster administration client: locates `rac`, shows its command lines with passwords
// masked, runs it with a time limit (or only shows the command), reads its `key : value` record
// output, finds an infobase's cluster and identifier by name, and builds the arguments that deny
// (or allow) an infobase's scheduled jobs.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/onec_cli.h"
#include "core/platform.h"

namespace ondrel::core::rac {

namespace fs = std::filesystem;

// The administration server used when none is given.
inline constexpr const char* DEFAULT_RAS = "localhost:1545";
// Default time limit of one rac command, in seconds.
inline constexpr int DEFAULT_TIMEOUT = 120;

// One block of rac output: key to value, both trimmed.
using Record = std::map<std::string, std::string>;

// The rac path of the build for `version` (a prefix), else of the newest build with rac.
// OneCError "rac not found on this host — ..." naming every installed build. Scans the host.
fs::path resolve_rac(const std::optional<std::string>& version = std::nullopt);
// The same over a given list of builds (newest first).
fs::path resolve_rac(const std::optional<std::string>& version, const std::vector<PlatformInstall>& installs);

// One argument as shown: the value of --cluster-pwd=, --infobase-pwd= or --pwd= becomes ***.
std::string mask_arg(std::string_view arg);

// The masked arguments joined by blanks, each wrapped in double quotes when it holds a blank.
std::string display(const std::vector<std::string>& argv);

// Blocks of `key : value` lines separated by blank lines; a key split at the first colon, a
// repeated key replaces the earlier value, lines without a colon ignored, no empty records.
std::vector<Record> parse_records(std::string_view text);

// Runs <rac> <arguments...> (or, when execute is false, only shows it). OneCError "rac not
// found: <path>" / "rac timed out after <n>s"; a non-zero exit is success: false, not an error.
CommandResult run(const fs::path& rac_path, const std::vector<std::string>& arguments, int timeout = DEFAULT_TIMEOUT,
                  bool execute = true);

// (cluster id, infobase id) of the infobase named `ref` (letter case ignored) in the first
// cluster whose listing succeeds and holds it. OneCError when `cluster list` fails or no
// listable cluster holds the name.
std::pair<std::string, std::string> find_infobase(const fs::path& rac_path, const std::string& ref,
                                                  const std::string& ras = DEFAULT_RAS,
                                                  const std::string& cluster_user = "",
                                                  const std::string& cluster_pwd = "");

// <ras> infobase update --cluster= --infobase= --scheduled-jobs-deny=on|off, then the cluster
// credentials when cluster_user is set, then the infobase credentials when ib_user is set.
std::vector<std::string> deny_scheduled_jobs_args(const std::string& cluster, const std::string& infobase,
                                                  const std::string& ras = DEFAULT_RAS,
                                                  const std::string& ib_user = "", const std::string& ib_pwd = "",
                                                  const std::string& cluster_user = "",
                                                  const std::string& cluster_pwd = "", bool deny = true);

}  // namespace ondrel::core::rac
