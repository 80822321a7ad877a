/*
 * Turns a server credential profile into ibcmd command lines and runs them. resolve_ibcmd picks a
 * platform build that has ibcmd, dbms_args builds the connection options from profile fields, and
 * command_argv places the subcommand and the --out log. run then passes the vector, with a masked
 * display line, to run_admin, which either executes it or only shows it.
 */
#include "core/ibcmd.h"

#include "core/admin_exec.h"
#include "util/quoted.h"
#include "util/text_decode.h"

namespace ondrel::core::ibcmd {

// Several spellings lead to one utility name, e.g. "postgres" and "postgresql" both give
// postgresql; keys are looked up after lower-casing.
const std::map<std::string, std::string, std::less<>> DBMS_MAP = {
    {"mssql", "mssqlserver"},        {"mssqlserver", "mssqlserver"}, {"postgresql", "postgresql"},
    {"postgres", "postgresql"},      {"ibmdb2", "ibmdb2"},           {"oracle", "oracledatabase"},
    {"oracledatabase", "oracledatabase"},
};

namespace {

// A profile field as text; absent, null and non-text values count as empty.
std::string field(const json& profile, const char* name) {
  // A non-object profile yields empty text for every field instead of being searched.
  if (!profile.is_object()) return {};
  const auto it = profile.find(name);
  if (it == profile.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::pair<fs::path, PlatformInstall> resolve_ibcmd(const std::optional<std::string>& version,
                                                   const std::vector<PlatformInstall>& installs) {
  // An empty version string is treated the same as no version.
  const std::optional<std::string> wanted = version && !version->empty() ? version : std::nullopt;
  const auto build = select_platform(wanted, installs, std::string(CAP_IBCMD));
  // Without a version the newest build is the fallback even when it lacks ibcmd: no build fits.
  if (!build || (!wanted && !build->ibcmd)) {
    throw OneCError("no installed 1C platform found" + (wanted ? " matching " + util::quoted(*wanted) : std::string()));
  }
  if (!build->ibcmd) {
    throw OneCError("ibcmd not found in " + build->bin_dir.string() +
                    " \u2014 the 1C server components are not installed on this host (client-only install). Server "
                    "operations require ibcmd; install the server distribution or use a host that has it.");
  }
  return {*build->ibcmd, *build};
}

std::pair<fs::path, PlatformInstall> resolve_ibcmd(const std::optional<std::string>& version) {
  return resolve_ibcmd(version, find_platforms());
}

std::vector<std::string> dbms_args(const json& profile, const std::string& user_flag,
                                   const std::optional<std::string>& data_dir, bool with_ib_auth, bool with_name) {
  // For example, a dbms of "MSSQL" becomes "mssql" and maps to --dbms=mssqlserver; any value not
  // in DBMS_MAP throws.
  const auto mapped = DBMS_MAP.find(util::to_lower(field(profile, "dbms")));
  if (mapped == DBMS_MAP.end()) throw OneCError("profile 'dbms' must be postgresql or mssql for ibcmd operations");
  for (const char* required : {"db_host", "db_user", "db_name"}) {
    if (field(profile, required).empty()) {
      throw OneCError("profile is missing " + util::quoted(required) + " (required for ibcmd)");
    }
  }
  // The password option is always emitted, as an empty "--database-password=" when the profile has
  // no db_password.
  std::vector<std::string> args{
      "--dbms=" + mapped->second,
      "--database-server=" + field(profile, "db_host"),
      user_flag + "=" + field(profile, "db_user"),
      "--database-password=" + field(profile, "db_password"),
      "--database-name=" + field(profile, "db_name"),
  };
  if (data_dir) args.push_back("--data=" + *data_dir);
  if (with_name && !field(profile, "ref").empty()) args.push_back("--name=" + field(profile, "ref"));
  // ib_password is added whenever ib_user is set, empty if the profile lacks it.
  if (with_ib_auth && !field(profile, "ib_user").empty()) {
    args.push_back("--user=" + field(profile, "ib_user"));
    args.push_back("--password=" + field(profile, "ib_password"));
  }
  return args;
}

std::string mask_arg(std::string_view arg) {
  // All three password option spellings are masked, whichever of them a subcommand uses.
  return mask_options(arg, {"--database-password=", "--password=", "--db-password="});
}

std::string display(const std::vector<std::string>& argv) { return display_masked(argv, &mask_arg); }

std::vector<std::string> command_argv(const fs::path& ibcmd_path, const std::vector<std::string>& subcommand,
                                      const std::optional<fs::path>& out_log) {
  std::vector<std::string> argv{ibcmd_path.string()};
  argv.insert(argv.end(), subcommand.begin(), subcommand.end());
  if (out_log) {
    // --out goes after every subcommand option, at the very end.
    argv.emplace_back("--out");
    argv.push_back(out_log->string());
  }
  return argv;
}

CommandResult run(const fs::path& ibcmd_path, const std::vector<std::string>& subcommand,
                  const std::optional<fs::path>& out_log, int timeout, bool execute,
                  const std::optional<std::string>& artifact) {
  AdminCommand command;
  command.argv = command_argv(ibcmd_path, subcommand, out_log);
  // The display line is made from the full argv with passwords masked; argv itself keeps the real
  // values for execution.
  command.display = display(command.argv);
  command.program = "ibcmd";
  command.out_log = out_log;
  command.artifact = artifact;
  return run_admin(command, timeout, execute);
}

}  // namespace ondrel::core::ibcmd
