/*
 * Builds, masks and runs 1cv8 command lines. The three argv builders share mode_head, which puts
 * the binary, mode, connection keys and credentials ahead of each mode's own keys. The run_*
 * functions hand that vector to _execute. _execute always records the masked display line and
 * returns there for a dry run. Otherwise it checks the binary, runs it in its own process group
 * under the time limit, and reads the /Out log, falling back to console output. resolve_platform
 * picks the build beforehand and turns each failure into an explanatory OneCError.
 */
#include "core/onec_cli.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "core/proc.h"
#include "util/logging.h"
#include "util/quoted.h"
#include "util/text_decode.h"
#include "util/strings.h"

namespace ondrel::core {

namespace {

using util::join;

// An empty capability list reads as 'nothing usable' in error messages instead of an empty string.
std::string capabilities_text(const PlatformInstall& build) {
  const auto caps = build.capabilities();
  return caps.empty() ? std::string("nothing usable") : join(caps, ", ");
}

// A profile field as text; absent, null and non-text values count as empty.
std::string field(const json& profile, const char* name) {
  // A non-object profile yields empty for every field, so callers report missing fields rather
  // than a type error.
  if (!profile.is_object()) return {};
  const auto it = profile.find(name);
  if (it == profile.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The /F or /S target must not be read as a key by the platform; the 1cv8 path must exist.
const fs::path& thick_of(const PlatformInstall& platform) {
  // A build without a 1cv8 path fails here, with its version named, before any argument is built.
  if (!platform.thick) throw OneCError("platform " + platform.version + " has no 1cv8 binary");
  return *platform.thick;
}

std::vector<std::string> mode_head(const PlatformInstall& platform, const json& profile, const char* mode) {
  // Order: binary, mode, connection keys, credentials, then the two startup suppressors; callers
  // append mode-specific keys after these.
  std::vector<std::string> argv{thick_of(platform).string(), mode};
  for (auto& arg : connection_args(profile)) argv.push_back(std::move(arg));
  for (auto& arg : auth_args(profile)) argv.push_back(std::move(arg));
  argv.emplace_back("/DisableStartupDialogs");
  argv.emplace_back("/DisableStartupMessages");
  return argv;
}

// Replaces the value of every key="..." with ***; an unclosed value is masked to the end, so a
// malformed connection string cannot show its password.
std::string mask_quoted_value(std::string text, std::string_view key) {
  // Example: DBPwd="s3" becomes DBPwd="***"; pos then skips the three stars and the closing quote,
  // so the next search starts after this value.
  const std::string opening = std::string(key) + "=\"";
  std::size_t pos = 0;
  while ((pos = text.find(opening, pos)) != std::string::npos) {
    const std::size_t value_start = pos + opening.size();
    const std::size_t close = text.find('"', value_start);
    if (close == std::string::npos) {
      // Without a closing quote, everything after the opening quote is replaced and a quote is
      // added back.
      text.replace(value_start, std::string::npos, "***\"");
      break;
    }
    text.replace(value_start, close - value_start, "***");
    pos = value_start + 4;
  }
  return text;
}

}  // namespace

json CommandResult::as_dict() const {
  json out = json::object();
  out["executed"] = executed;
  out["command"] = command;
  if (!executed) {
    out["dry_run"] = true;
    return out;
  }
  // _execute sets both optionals whenever it marks a result executed, so these fallbacks show only
  // for a result filled in by other code.
  out["returncode"] = returncode.value_or(-1);
  out["success"] = success.value_or(false);
  if (artifact && !artifact->empty()) out["artifact"] = *artifact;
  if (!log.empty()) out["log"] = log;
  return out;
}

PlatformInstall resolve_platform(const std::optional<std::string>& version, std::string_view capability,
                                 const std::vector<PlatformInstall>& installs) {
  // An empty version string counts as no version, so '' selects by capability alone.
  const std::optional<std::string> wanted = version && !version->empty() ? version : std::nullopt;
  const std::string cap(capability);
  if (auto build = select_platform(wanted, installs, cap)) {
    // A build picked for a requested version is checked for the capability here, and the error
    // names the installed builds that do have it.
    if (wanted && !build->can(cap)) {
      std::vector<std::string> capable;
      for (const auto& b : installs)
        if (b.can(cap)) capable.push_back(b.version);
      throw OneCError("platform " + build->version + " was requested but has no " + cap + " binary (it provides: " +
                      capabilities_text(*build) + "). Builds with " + cap + ": " +
                      (capable.empty() ? std::string("none") : join(capable, ", ")));
    }
    return *build;
  }
  // The remaining errors differ by case: nothing installed, no version match (all versions
  // listed), or no build with the capability (each build listed with what it provides).
  if (installs.empty()) {
    throw OneCError("no installed 1C platform found" + (wanted ? " matching " + util::quoted(*wanted) : std::string()));
  }
  if (wanted) {
    std::vector<std::string> all;
    for (const auto& b : installs) all.push_back(b.version);
    throw OneCError("no installed 1C platform matching " + util::quoted(*wanted) + " (installed: " + join(all, ", ") +
                    ")");
  }
  std::vector<std::string> entries;
  for (const auto& b : installs) entries.push_back(b.version + " [" + capabilities_text(b) + "]");
  throw OneCError("no installed 1C platform provides " + cap + " (installed: " + join(entries, "; ") +
                  "). A server-only or thin-client build ships no 1cv8 with a DESIGNER mode.");
}

PlatformInstall resolve_platform(const std::optional<std::string>& version, std::string_view capability) {
  return resolve_platform(version, capability, find_platforms());
}

std::vector<std::string> connection_args(const json& profile) {
  // kind is compared as JSON, so only the strings 'file' and 'server' match; a number or other
  // type falls through to the error below.
  const json kind = profile.is_object() && profile.contains("kind") ? profile.at("kind") : json(nullptr);
  if (kind == "file") {
    const std::string file = field(profile, "file");
    if (file.empty()) throw OneCError("profile kind=file requires a 'file' path");
    return {"/F", file};
  }
  if (kind == "server") {
    const std::string srvr = field(profile, "srvr");
    const std::string ref = field(profile, "ref");
    if (srvr.empty() || ref.empty()) throw OneCError("profile kind=server requires 'srvr' and 'ref'");
    // Example: srvr 'host' and ref 'base' give /S host/base.
    return {"/S", srvr + "/" + ref};
  }
  // An absent kind is shown as None, a non-text one as its JSON text.
  const std::string shown = kind.is_null() ? std::string("None")
                            : kind.is_string() ? util::quoted(kind.get<std::string>())
                                               : kind.dump();
  throw OneCError("profile 'kind' must be 'file' or 'server', got " + shown);
}

std::vector<std::string> auth_args(const json& profile) {
  const std::string user = field(profile, "ib_user");
  // With no user there are no credential keys at all, even if ib_password is set.
  if (user.empty()) return {};
  return {"/N" + user, "/P" + field(profile, "ib_password")};
}

std::string mask_arg(std::string_view arg) {
  // size > 2 leaves a bare /P unmasked. The two quoted-value passes hide DBPwd and SPwd inside
  // connection strings.
  if (arg.size() > 2 && arg.starts_with("/P") && !arg.starts_with("/Proxy")) return "/P***";
  return mask_quoted_value(mask_quoted_value(std::string(arg), "DBPwd"), "SPwd");
}

std::string display(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line += ' ';
    const std::string shown = mask_arg(argv[i]);
    // Only blanks and tabs trigger quoting, and inner quotes are not escaped. This line is only
    // shown; argv itself is what runs.
    if (shown.find_first_of(" \t") != std::string::npos) {
      line += '"' + shown + '"';
    } else {
      line += shown;
    }
  }
  return line;
}

std::vector<std::string> designer_argv(const PlatformInstall& platform, const json& profile,
                                       const std::vector<std::string>& batch, const fs::path& out_log) {
  auto argv = mode_head(platform, profile, "DESIGNER");
  // Batch keys sit between the common head and /Out, in the order the caller gave them.
  argv.insert(argv.end(), batch.begin(), batch.end());
  argv.emplace_back("/Out");
  argv.push_back(out_log.string());
  return argv;
}

std::vector<std::string> enterprise_argv(const PlatformInstall& platform, const json& profile, const std::string& epf,
                                         const std::optional<std::string>& c_param,
                                         const std::optional<fs::path>& out_log) {
  auto argv = mode_head(platform, profile, "ENTERPRISE");
  argv.emplace_back("/Execute");
  argv.push_back(epf);
  // An empty /C parameter is left out rather than passed as a bare /C.
  if (c_param && !c_param->empty()) argv.push_back("/C" + *c_param);
  if (out_log) {
    argv.emplace_back("/Out");
    argv.push_back(out_log->string());
  }
  return argv;
}

std::vector<std::string> createinfobase_argv(const PlatformInstall& platform, const std::string& conn_string,
                                             const fs::path& out_log, const std::optional<std::string>& add_to_list) {
  std::vector<std::string> argv{thick_of(platform).string(), "CREATEINFOBASE", conn_string};
  // add_to_list present but empty adds a bare /AddToList; absent adds nothing.
  if (add_to_list) {
    argv.emplace_back("/AddToList");
    if (!add_to_list->empty()) argv.push_back(*add_to_list);
  }
  argv.emplace_back("/DisableStartupDialogs");
  argv.emplace_back("/DisableStartupMessages");
  argv.emplace_back("/Out");
  argv.push_back(out_log.string());
  return argv;
}

CommandResult run_designer(const PlatformInstall& platform, const json& profile, const std::vector<std::string>& batch,
                           const fs::path& out_log, int timeout, bool execute,
                           const std::optional<std::string>& artifact) {
  return _execute(designer_argv(platform, profile, batch, out_log), out_log, timeout, execute, artifact);
}

CommandResult run_enterprise(const PlatformInstall& platform, const json& profile, const std::string& epf,
                             const std::optional<std::string>& c_param, const std::optional<fs::path>& out_log,
                             int timeout, bool execute, const std::optional<std::string>& artifact) {
  return _execute(enterprise_argv(platform, profile, epf, c_param, out_log), out_log, timeout, execute, artifact);
}

CommandResult run_createinfobase(const PlatformInstall& platform, const std::string& conn_string,
                                 const fs::path& out_log, const std::optional<std::string>& add_to_list, int timeout,
                                 bool execute, const std::optional<std::string>& artifact) {
  return _execute(createinfobase_argv(platform, conn_string, out_log, add_to_list), out_log, timeout, execute,
                  artifact);
}

std::string file_conn_string(const std::string& directory, const std::string& locale) {
  return "File=\"" + directory + "\";Locale=\"" + locale + "\";";
}

CommandResult _execute(const std::vector<std::string>& argv, const std::optional<fs::path>& out_log, int timeout,
                       bool execute, const std::optional<std::string>& artifact) {
  CommandResult result;
  // The display line is built before the dry-run return, so a dry run reports the same masked
  // command that a real run would log.
  result.command = display(argv);
  result.artifact = artifact;
  if (!execute) return result;

  if (argv.empty()) throw OneCError("1C binary not found: ");
  std::error_code ec;
  // With the error_code overload, a path whose status cannot be read counts as missing instead of
  // throwing.
  if (!fs::exists(argv.front(), ec)) throw OneCError("1C binary not found: " + argv.front());
  // Only a log path with a parent component gets a directory created; a bare file name needs none.
  if (out_log && out_log->has_parent_path()) fs::create_directories(out_log->parent_path());
  util::logger("onec_cli")->info("run: {}", result.command);

  // The program leads its own process group so that a time limit also ends whatever it started.
  proc::RunOptions options;
  options.timeout = timeout;
  options.new_process_group = true;
  // The masked line was already logged just above.
  options.log_command = false;
  const proc::RunResult captured = proc::run(argv, options);
  if (captured.timed_out) throw OneCError("command timed out after " + std::to_string(timeout) + "s");
  // A finished run with no return code is reported as a missing binary.
  if (!captured.returncode) throw OneCError("1C binary not found: " + argv.front());

  result.executed = true;
  result.returncode = *captured.returncode;
  result.success = *captured.returncode == 0;
  // The /Out log wins. Console stdout, then stderr, is used only when the log is missing or trims
  // to nothing.
  if (out_log) result.log = _read_log(*out_log);
  if (result.log.empty()) {
    const std::string out = util::trim(util::decode_lossy(captured.out, util::Encoding::utf8));
    result.log = !out.empty() ? out : util::trim(util::decode_lossy(captured.err, util::Encoding::utf8));
  }
  return result;
}

std::string _read_log(const fs::path& path) {
  // Read in binary so no newline translation changes the bytes before decode_first tries the
  // encodings in order.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto decoded =
      util::decode_first(bytes, {util::Encoding::utf8_sig, util::Encoding::cp1251, util::Encoding::utf16});
  return util::trim(decoded.text);
}

}  // namespace ondrel::core
