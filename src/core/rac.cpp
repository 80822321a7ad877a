/*
 * Finds the `rac` executable among the installed platform builds and runs it through run_admin
 * with its passwords masked in the shown command. It then parses rac's output into key/value
 * records to find a named infobase and the cluster that holds it. `find_infobase` first runs
 * `cluster list` and then `infobase summary list` once per cluster, stopping at the first match.
 * The caller passes the two ids it returns to `deny_scheduled_jobs_args`, and runs those arguments
 * through `run` with the same rac path.
 */
#include "core/rac.h"

#include "core/admin_exec.h"
#include "util/quoted.h"
#include "util/text_decode.h"
#include "util/strings.h"

namespace ondrel::core::rac {

namespace {

using util::join;

// "<version> [<capabilities>]" per build, joined by comma and blank; "none" without builds.
std::string installed_builds(const std::vector<PlatformInstall>& installs) {
  // The empty case still yields a word, so the error text never ends in an empty list.
  if (installs.empty()) return "none";
  std::vector<std::string> entries;
  for (const auto& build : installs) {
    const auto caps = build.capabilities();
    // For example, version "8.3" with capabilities {"a", "b"} gives "8.3 [a, b]", and a build with
    // none gives "8.3 [nothing usable]".
    entries.push_back(build.version + " [" + (caps.empty() ? std::string("nothing usable") : join(caps, ", ")) + "]");
  }
  return join(entries, ", ");
}

bool is_blank(std::string_view line) { return util::trim(line).empty(); }

}  // namespace

fs::path resolve_rac(const std::optional<std::string>& version, const std::vector<PlatformInstall>& installs) {
  // An empty version string is treated like no version, so it never reaches select_platform as a
  // prefix.
  const std::optional<std::string> wanted = version && !version->empty() ? version : std::nullopt;
  const auto build = select_platform(wanted, installs, std::string(CAP_RAC));
  // An absent build and a build whose rac path is unset both end in the same error.
  if (!build || !build->rac) {
    throw OneCError("rac not found on this host \u2014 it ships with the 1C server components (installed builds: " +
                    installed_builds(installs) +
                    "). Cluster operations, including denying scheduled jobs in a test copy, need it.");
  }
  return *build->rac;
}

fs::path resolve_rac(const std::optional<std::string>& version) { return resolve_rac(version, find_platforms()); }

std::string mask_arg(std::string_view arg) { return mask_options(arg, {"--cluster-pwd=", "--infobase-pwd=", "--pwd="}); }

std::string display(const std::vector<std::string>& argv) { return display_masked(argv, &mask_arg); }

std::vector<Record> parse_records(std::string_view text) {
  std::vector<Record> records;
  Record current;
  for (const std::string& line : util::split_lines(text)) {
    // A blank line closes the current record; a run of blank lines adds nothing more, because only
    // non-empty records are pushed.
    if (is_blank(line)) {
      if (!current.empty()) records.push_back(std::move(current));
      current = Record();
      continue;
    }
    // Splitting at the first colon keeps values that hold colons whole: "server : localhost:1545"
    // gives the value "localhost:1545".
    const std::size_t colon = line.find(':');
    // A colon-less line neither closes the record nor adds a key.
    if (colon == std::string::npos) continue;
    current[util::trim(std::string_view(line).substr(0, colon))] = util::trim(std::string_view(line).substr(colon + 1));
  }
  // Keeps the last record when the text does not end with a blank line.
  if (!current.empty()) records.push_back(std::move(current));
  return records;
}

CommandResult run(const fs::path& rac_path, const std::vector<std::string>& arguments, int timeout, bool execute) {
  AdminCommand command;
  // argv[0] is the rac path itself, so display() masks passwords over the whole command line.
  command.argv.push_back(rac_path.string());
  command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
  command.display = display(command.argv);
  command.program = "rac";
  return run_admin(command, timeout, execute);
}

std::pair<std::string, std::string> find_infobase(const fs::path& rac_path, const std::string& ref,
                                                  const std::string& ras, const std::string& cluster_user,
                                                  const std::string& cluster_pwd) {
  std::vector<std::string> credentials;
  // The password is only sent with a user, and is sent even when it is empty.
  if (!cluster_user.empty()) credentials = {"--cluster-user=" + cluster_user, "--cluster-pwd=" + cluster_pwd};

  const CommandResult clusters = run(rac_path, {ras, "cluster", "list"});
  // A missing success value counts as failure, the same as false.
  if (!clusters.success.value_or(false)) throw OneCError("rac cluster list failed: " + clusters.log);

  // Both sides are lowered with util::to_lower, so "Test" matches a listed "TEST".
  const std::string wanted = util::to_lower(ref);
  for (const Record& cluster : parse_records(clusters.log)) {
    const auto id = cluster.find("cluster");
    // Records without a cluster id cannot be queried further and are skipped.
    if (id == cluster.end() || id->second.empty()) continue;
    std::vector<std::string> listing{ras, "infobase", "summary", "list", "--cluster=" + id->second};
    listing.insert(listing.end(), credentials.begin(), credentials.end());
    const CommandResult infobases = run(rac_path, listing);
    // A cluster we may not list (no credentials for it, say) is not an answer either way.
    if (!infobases.success.value_or(false)) continue;
    for (const Record& infobase : parse_records(infobases.log)) {
      const auto name = infobase.find("name");
      if (name == infobase.end() || util::to_lower(name->second) != wanted) continue;
      const auto ib = infobase.find("infobase");
      // When the matching record has no "infobase" key, the second element is an empty string.
      return {id->second, ib == infobase.end() ? std::string() : ib->second};
    }
  }
  // Also reached when every per-cluster listing failed.
  throw OneCError("infobase " + util::quoted(ref) + " not found in any cluster on " + ras +
                  " \u2014 check the name and that ras is running");
}

std::vector<std::string> deny_scheduled_jobs_args(const std::string& cluster, const std::string& infobase,
                                                  const std::string& ras, const std::string& ib_user,
                                                  const std::string& ib_pwd, const std::string& cluster_user,
                                                  const std::string& cluster_pwd, bool deny) {
  std::vector<std::string> args{ras,
                                "infobase",
                                "update",
                                "--cluster=" + cluster,
                                "--infobase=" + infobase,
                                std::string("--scheduled-jobs-deny=") + (deny ? "on" : "off")};
  // As in find_infobase, the cluster password goes along only with a non-empty cluster user.
  if (!cluster_user.empty()) {
    args.push_back("--cluster-user=" + cluster_user);
    args.push_back("--cluster-pwd=" + cluster_pwd);
  }
  if (!ib_user.empty()) {
    args.push_back("--infobase-user=" + ib_user);
    args.push_back("--infobase-pwd=" + ib_pwd);
  }
  return args;
}

}  // namespace ondrel::core::rac
