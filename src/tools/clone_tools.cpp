/*
 * Implements the clone_infobase and prepare_test_copy tools. clone_infobase_in checks the profile
 * kind and the method, normalises the target and hands off to copy_method, a plain copy of the
 * base file, or dump_method, which runs dump, create and restore. clone_infobase_result adds
 * profile resolution and turns ToolInputError into an error mapping. prepare_test_copy clones a
 * file profile through that path or a server profile through server_clone_infobase, then runs the
 * scheduled-jobs step, stores the copy's profile and audits. clone_tool_decls binds both tools to
 * their parameter declarations and annotations.
 */
#include "tools/clone_tools.h"

#include <chrono>
#include <cmath>
#include <system_error>

#include "core/rac.h"
#include "core/secrets.h"
#include "tools/server_tools.h"
#include "util/file_copy.h"
#include "util/py_format.h"
#include "util/quoted.h"
#include "util/yaml_json.h"
#include "util/yaml_load.h"
#include "util/yaml_output.h"

namespace ondrel::tools {
namespace {

const char* const COPY_NOTE =
    "The source base is copied, never opened — no exclusive lock, no risk to production. Pass execute=true to run.";
const char* const JOBS_KEPT_REASON = "disable_scheduled_jobs=false — the copy will run its schedule";
const char* const FILE_JOBS_REASON =
    "a file infobase has no cluster-level scheduled-jobs flag; its jobs run only inside a client session, so a copy "
    "driven by DESIGNER/CheckModules never starts them. If this copy will be opened interactively, deny them in the "
    "configuration itself.";
const char* const CLUSTER_PLACEHOLDER = "<cluster-uuid>";
const char* const INFOBASE_PLACEHOLDER = "<infobase-uuid>";

// Returns the named member only when it is a string and an empty string otherwise, so callers
// compare with "" instead of handling absent keys; a numeric "kind" therefore reads as empty.
std::string field(const json& profile, const std::string& name) {
  const auto it = profile.find(name);
  return it != profile.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The kind as the refusal shows it: quoted text, None when absent, JSON text otherwise.
std::string shown_kind(const json& profile) {
  // For example, a kind of 5 is shown as 5, a kind of null or no kind key as None, and a string
  // kind through util::quoted.
  const auto it = profile.find("kind");
  if (it == profile.end() || it->is_null()) return "None";
  return it->is_string() ? util::quoted(it->get<std::string>()) : it->dump();
}

std::string target_exists_error(const fs::path& target_file) {
  return "target already holds a base: " + target_file.string() + " — remove it or pick another directory";
}

// symlink_status does not follow links, so a dangling symlink at the target still counts as
// occupied; with the error_code form an error yields an unknown status, which exists reports as no
// file.
bool holds_file(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The system's own words for a failed copy, with the path it concerns.
std::string copy_error_text(const fs::filesystem_error& e) {
  // When the exception carries a second path that one is named; otherwise the first path; with
  // neither, only the system message is returned.
  std::string text = e.code().message();
  if (!e.path2().empty()) {
    text += ": " + util::quoted(e.path2().string());
  } else if (!e.path1().empty()) {
    text += ": " + util::quoted(e.path1().string());
  }
  return text;
}

// The dry run only builds the command text and reports whether the source exists; it creates
// nothing. The executed path refuses a missing source or an occupied target before it touches the
// disk.
json copy_method(OperationContext& ctx, const CloneInfobaseArgs& args, const std::string& target_dir) {
  const std::string source_dir = field(ctx.profile, "file");
  if (source_dir.empty()) return json{{"status", "error"}, {"error", "profile kind=file requires a 'file' path"}};
  // The source directory is normalised as well, so for example "/bases//prod/" gives the source
  // "/bases/prod/1Cv8.1CD", in the same form as the target.
  const fs::path source = fs::path(normalised_path(source_dir)) / _BASE_FILE;
  const fs::path target = fs::path(target_dir) / _BASE_FILE;
  json out = json::object();
  out["status"] = "ok";
  out["profile"] = args.profile;
  out["method"] = "copy";
  out["target_dir"] = target_dir;

  if (!args.execute) {
    std::error_code ec;
    out["executed"] = false;
    out["dry_run"] = true;
    out["command"] = "copy " + source.string() + " -> " + target.string();
    // With ec, an unreadable source reports false instead of throwing.
    out["source_exists"] = fs::exists(source, ec);
    out["note"] = COPY_NOTE;
    return out;
  }
  std::error_code ec;
  // A directory, a missing path or a stat error at the source all lead to this same refusal.
  if (!fs::is_regular_file(source, ec)) {
    return json{{"status", "error"},
                {"error", "file infobase not found: " + source.string() +
                              ". A file infobase directory must contain 1Cv8.1CD; check the profile's 'file' path."}};
  }
  if (holds_file(target)) return json{{"status", "error"}, {"error", target_exists_error(target)}};

  const json audit_args{{"profile", args.profile}, {"method", "copy"}, {"target_dir", target_dir}, {"execute", true}};
  std::uintmax_t size = 0;
  double seconds = 0;
  try {
    fs::create_directories(target_dir);
    // The timer starts after the directories are created, so the reported seconds cover only the
    // copy of the base file.
    const auto start = std::chrono::steady_clock::now();
    size = util::copy_file_with_times(source, target, false);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } catch (const fs::filesystem_error& e) {
    const std::string text = copy_error_text(e);
    ctx.rt.audit.record("clone_infobase", audit_args, "error", text);
    return json{{"status", "error"}, {"error", "copy failed: " + text}};
  }
  // The value is rounded to tenths before both the audit and the result use it, so 1.26 s appears
  // as 1.3 s in each.
  seconds = std::round(seconds * 10) / 10;
  ctx.rt.audit.record("clone_infobase", audit_args, "ok",
                      std::to_string(size) + " bytes in " + util::float_repr(seconds) + "s");
  out["executed"] = true;
  out["success"] = true;
  out["source"] = source.string();
  out["dest"] = target.string();
  out["size_bytes"] = size;
  out["seconds"] = seconds;
  out["connection"] = core::file_conn_string(target_dir);
  return out;
}

// Unlike copy, the dump method calls its runners in a dry run too, with execute=false, so the
// result still shows each step's command. The three runners are called in order whatever the
// earlier ones returned, and success needs all three.
json dump_method(OperationContext& ctx, const CloneInfobaseArgs& args, const std::string& target_dir) {
  const fs::path target_file = fs::path(target_dir) / _BASE_FILE;
  // Restoring over a directory that already holds a base would overwrite that infobase.
  if (args.execute && holds_file(target_file)) return json{{"status", "error"}, {"error", target_exists_error(target_file)}};
  const std::string dt =
      (ctx.rt.layout.backups_dir() / (slugify(args.profile) + "-clone-" + timestamp() + ".dt")).string();
  const std::string connection = core::file_conn_string(target_dir);
  if (args.execute) {
    // Directories are created only when executing, so a dry run here makes nothing on disk.
    fs::create_directories(fs::path(dt).parent_path());
    fs::create_directories(target_dir);
  }
  const core::CommandResult dump =
      core::run_designer(ctx.platform, ctx.profile, {"/DumpIB", dt}, log_path(ctx.rt, "clone-dump"),
                         core::DESIGNER_TIMEOUT, args.execute, dt);
  const core::CommandResult create = core::run_createinfobase(ctx.platform, connection, log_path(ctx.rt, "clone-create"),
                                                              std::nullopt, core::CREATEINFOBASE_TIMEOUT, args.execute);
  // The restore runs against a file profile built for the new directory, not against the source
  // profile.
  const json target_profile{{"kind", "file"}, {"file", target_dir}};
  const core::CommandResult restore =
      core::run_designer(ctx.platform, target_profile, {"/RestoreIB", dt}, log_path(ctx.rt, "clone-restore"),
                         core::DESIGNER_TIMEOUT, args.execute, target_dir);

  // A success of nullopt counts as failure, so in a dry run all_ok is false. That is why the audit
  // status and the success field test execute first: a dry run is audited as "ok" with the note
  // "dry-run" and returns success null.
  const bool all_ok = dump.success.value_or(false) && create.success.value_or(false) && restore.success.value_or(false);
  ctx.rt.audit.record("clone_infobase",
                      {{"profile", args.profile}, {"target_dir", target_dir}, {"execute", args.execute}},
                      !args.execute || all_ok ? "ok" : "error", args.execute ? "" : "dry-run");
  json out = json::object();
  out["status"] = "ok";
  out["profile"] = args.profile;
  out["platform"] = ctx.platform.version;
  out["method"] = "dump";
  out["target_dir"] = target_dir;
  out["executed"] = args.execute;
  out["success"] = args.execute ? json(all_ok) : json(nullptr);
  out["steps"] = json{{"dump", dump.as_dict()}, {"create", create.as_dict()}, {"restore", restore.as_dict()}};
  return out;
}

// A tool's YAML result read back as a mapping.
json parse_result(const std::string& yaml) { return util::yaml_to_json(util::load_yaml(yaml, "tool result")); }

// Returns an empty string when the result has no error key or its value is not a string.
std::string error_of(const json& result) {
  const auto it = result.find("error");
  return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Denies the scheduled jobs of the client-server copy named `target` through rac. Nothing here
// ends the tool: every failure becomes `applied: false` with its message.
json deny_jobs_step(const json& profile, const PrepareTestCopyArgs& args) {
  try {
    const fs::path rac_path = core::rac::resolve_rac(non_empty(args.platform_version));
    std::string cluster = CLUSTER_PLACEHOLDER;
    std::string infobase = INFOBASE_PLACEHOLDER;
    if (args.execute) {
      std::tie(cluster, infobase) = core::rac::find_infobase(
          rac_path, args.target, args.ras, field(profile, "cluster_user"), field(profile, "cluster_password"));
    }
    const auto deny = core::rac::deny_scheduled_jobs_args(
        cluster, infobase, args.ras, field(profile, "ib_user"), field(profile, "ib_password"),
        field(profile, "cluster_user"), field(profile, "cluster_password"));
    const core::CommandResult result = core::rac::run(rac_path, deny, SCHEDULED_JOBS_TIMEOUT, args.execute);
    json step = json::object();
    // applied is true only when the command was executed and reported success; a dry run always
    // gives false.
    step["applied"] = result.executed && result.success.value_or(false);
    const json command = result.as_dict();
    // The command's own fields are merged into the step at top level, next to applied.
    for (const auto& [key, value] : command.items()) step[key] = value;
    return step;
  } catch (const std::exception& e) {
    // OneCError (no rac, listing failed, not found, timeout) and start failures alike.
    return json{{"applied", false}, {"error", e.what()}};
  }
}

// The order decides the reason: with disable_scheduled_jobs=false, even a file profile gets the
// kept-jobs reason rather than the file reason.
json jobs_step(const json& profile, const std::string& kind, const PrepareTestCopyArgs& args) {
  if (!args.disable_scheduled_jobs) return json{{"applied", false}, {"reason", JOBS_KEPT_REASON}};
  if (kind == "file") return json{{"applied", false}, {"reason", FILE_JOBS_REASON}};
  return deny_jobs_step(profile, args);
}

}  // namespace

// Rebuilds the path part by part from its root, skipping empty and "." parts; ".." is kept. For
// example "./a//b/./" gives "a/b", and an empty string gives ".".
std::string normalised_path(const std::string& path) {
  const fs::path given(path);
  fs::path out = given.root_path();
  for (const auto& part : given.relative_path()) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out.empty() ? std::string(".") : out.string();
}

json clone_infobase_in(OperationContext& ctx, const CloneInfobaseArgs& args) {
  // The kind is checked before the method, so a server profile with a bad method gets the kind
  // refusal.
  if (field(ctx.profile, "kind") != "file") {
    return json{{"status", "error"},
                {"error",
                 "clone_infobase handles file infobases only — for a client-server base use server_clone_infobase "
                 "(ibcmd), or prepare_test_copy, which picks the right one."}};
  }
  if (args.method != "copy" && args.method != "dump") {
    return json{{"status", "error"}, {"error", "method must be " + util::quoted("copy") + " or " + util::quoted("dump")}};
  }
  const std::string target_dir = normalised_path(args.target_dir);
  return args.method == "copy" ? copy_method(ctx, args, target_dir) : dump_method(ctx, args, target_dir);
}

json clone_infobase_result(const CloneInfobaseArgs& args) {
  try {
    // Only ToolInputError from resolve or the clone is caught here; any other exception reaches
    // the caller.
    auto ctx = resolve(args.profile, args.platform_version);
    return clone_infobase_in(ctx, args);
  } catch (const ToolInputError& e) {
    return json{{"status", "error"}, {"error", e.what()}};
  }
}

std::string clone_infobase(const CloneInfobaseArgs& args) { return util::make_result(clone_infobase_result(args)); }

std::string prepare_test_copy(const PrepareTestCopyArgs& args) {
  // The context is held in an optional because it can only be built inside the try, yet it is used
  // after it.
  std::optional<OperationContext> ctx;
  try {
    ctx.emplace(resolve(args.profile, args.platform_version));
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
  const json& profile = ctx->profile;
  const std::string kind = field(profile, "kind");
  // An absent register_profile gives "<profile>-test"; an explicit empty string leaves name empty,
  // which skips registration below.
  const std::string name = args.register_profile.value_or(args.profile + "-test");

  json clone;
  json copy_profile = json::object();
  if (kind == "file") {
    // A file clone always uses the copy method; an error result ends the tool before the jobs
    // step, the profile storage and the audit.
    clone = clone_infobase_result({args.profile, args.target, "copy", args.platform_version, args.execute});
    if (clone.value("status", "") == "error") return util::error("clone failed: " + error_of(clone));
    // The copy's profile keeps every source field except file, which is replaced by the normalised
    // target, so the source's credentials carry over.
    for (const auto& [key, value] : profile.items()) {
      if (key != "file") copy_profile[key] = value;
    }
    copy_profile["kind"] = "file";
    copy_profile["file"] = normalised_path(args.target);
  } else if (kind == "server") {
    // server_clone_infobase returns YAML text, so it is parsed back into a mapping to read its
    // status and error.
    clone = parse_result(server_clone_infobase({args.profile, args.target, std::nullopt, args.platform_version,
                                                args.execute}));
    if (clone.value("status", "") == "error") return util::error("clone failed: " + error_of(clone));
    // A server copy keeps all the source fields, with db_name and ref both set to the new database
    // name.
    copy_profile = profile;
    copy_profile["db_name"] = args.target;
    copy_profile["ref"] = args.target;
  } else {
    return util::error("profile 'kind' must be 'file' or 'server', got " + shown_kind(profile));
  }

  json steps = json::object();
  steps["clone"] = clone;
  // The jobs step runs in dry runs as well, and its outcome never stops the profile registration
  // that follows.
  steps["scheduled_jobs"] = jobs_step(profile, kind, args);
  if (!name.empty()) {
    if (args.execute) {
      ctx->rt.secrets->set(name, copy_profile, false);
      steps["profile"] = json{{"name", name}, {"action", "stored"}};
    } else {
      // The dry run reports only the name and the kind, so the fields copied from the source
      // profile, credentials included, are not echoed.
      steps["profile"] = json{{"name", name}, {"action", "would store"}, {"kind", copy_profile.at("kind")}};
    }
  }
  // The status recorded is "ok" whatever the jobs step returned; its failure shows only inside
  // steps.
  ctx->rt.audit.record("prepare_test_copy",
                       {{"profile", args.profile}, {"target", args.target}, {"kind", kind},
                        {"register_profile", name}, {"execute", args.execute}},
                       "ok", args.execute ? "" : "dry-run");

  json body = json::object();
  body["profile"] = args.profile;
  body["kind"] = kind;
  body["target"] = args.target;
  body["test_profile"] = name.empty() ? json(nullptr) : json(name);
  body["executed"] = args.execute;
  // This mirrors the jobs step's applied flag, which is false for skipped, failed and dry-run
  // steps alike.
  body["scheduled_jobs_denied"] = steps["scheduled_jobs"].value("applied", false);
  body["steps"] = steps;
  body["next_step"] = name.empty() ? std::string("register a profile for the copy to address it")
                                   : "load changes with load_config_source(profile=" + util::quoted(name) + ", ...)";
  return util::ok(body);
}

std::vector<mcp::ToolDecl> clone_tool_decls() {
  using mcp::ParamType;
  using mcp::param;
  const auto profile = profile_param("credential profile name of the source infobase (see list_profiles)");
  const auto platform_version = platform_version_param();
  const auto execute = execute_param(false, "false (default) is a dry run that shows what would happen; true does it");
  // Both tools share these annotations: not read-only, not destructive, not idempotent.
  const mcp::Annotations creating{.read_only = false, .destructive = false, .idempotent = false};

  std::vector<mcp::ToolDecl> decls;
  decls.push_back(
      {"clone_infobase",
       "Clone a FILE infobase into a new directory to try changes on a copy. method=\"copy\" (default) duplicates "
       "the single base file 1Cv8.1CD, which holds configuration and data, in about a second, without opening or "
       "locking the source: no risk to production. method=\"dump\" goes through /DumpIB, CREATEINFOBASE and "
       "/RestoreIB: it takes minutes and needs exclusive access to the source; use it only when the copy must "
       "change format or platform. A target directory that already holds a base is refused. For a client-server "
       "base use server_clone_infobase, or prepare_test_copy, which picks the right one. Defaults to a dry run; "
       "execute=true runs it. Audited.",
       {profile, param("target_dir", ParamType::String, "directory of the new file infobase", std::nullopt),
        param("method", ParamType::String, "copy (default) or dump", json("copy")), platform_version, execute},
       creating,
       true,
       [](const mcp::ToolArgs& a) {
         // method and execute are read with plain getters because their declared defaults mean
         // checked arguments always hold them.
         return clone_infobase({a.str("profile"), a.str("target_dir"), a.str("method"),
                                a.opt_str("platform_version"), a.boolean("execute")});
       }});
  decls.push_back(
      {"prepare_test_copy",
       "Make a test copy of a file or client-server infobase and make it safe to run, in three steps: clone it (a "
       "file base by copying its base file into the `target` directory, never opening the source; a client-server "
       "base with server_clone_infobase into the new database `target`); deny its scheduled jobs, because an "
       "untreated copy would run the production schedule (mail, exchanges, outside calls) — done through rac on "
       "the cluster for a client-server copy; a file copy has no cluster flag; and register a credential profile "
       "for the copy (default <profile>-test; register_profile=\"\" registers none) so later calls address it by "
       "name. A failed scheduled-jobs step is reported in its step and the copy is still registered. Defaults to "
       "a dry run; execute=true runs it. Audited.",
       {profile,
        param("target", ParamType::String,
              "a directory for a file infobase, the new database name for a client-server infobase", std::nullopt),
        param("register_profile", ParamType::String,
              "name of the profile to store for the copy; default <profile>-test; empty: register none",
              json(nullptr)),
        param("disable_scheduled_jobs", ParamType::Boolean, "deny the copy's scheduled jobs", json(true)),
        param("ras", ParamType::String, "administration server (ras) address for rac", json("localhost:1545")),
        platform_version, execute},
       creating,
       true,
       [](const mcp::ToolArgs& a) {
         // register_profile is declared with a null default, so when omitted opt_str gives nullopt
         // and the name falls back to "<profile>-test".
         return prepare_test_copy({a.str("profile"), a.str("target"), a.opt_str("register_profile"),
                                   a.boolean("disable_scheduled_jobs"), a.str("ras"), a.opt_str("platform_version"),
                                   a.boolean("execute")});
       }});
  return decls;
}

}  // namespace ondrel::tools
