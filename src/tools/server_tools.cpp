/*
 * Builds ibcmd command lines for six operations on a client-server infobase, runs them or returns
 * them as a dry run, and declares them as MCP tools. Each tool first builds a ServerContext
 * (server profile, ibcmd binary, profile slug) inside a try block, and turns ToolInputError and
 * OneCError into error results before anything is created or audited. It then plans one Step or a
 * named list of Steps. It creates the needed directories only when execute is true, runs the steps
 * through ibcmd::run with SERVER_TOOL_TIMEOUT, and records one audit line per call. Config export
 * can also register its output in onec.configs.yaml.
 */
#include "tools/server_tools.h"

#include <system_error>

#include "core/ibcmd.h"
#include "core/secrets.h"
#include "core/service_configs.h"
#include "util/quoted.h"
#include "util/yaml_output.h"

namespace ondrel::tools {

namespace {

namespace ibcmd = core::ibcmd;

// The DBMS-user option as each command's own documentation example spells it.
constexpr const char* DUMP_USER_FLAG = "--database-user";
// Used for infobase create, restore, config and extension commands; both dump commands pass
// DUMP_USER_FLAG to ibcmd::dbms_args instead.
constexpr const char* USER_FLAG = "--db-user";

// What every server tool works with once the profile and ibcmd are resolved.
struct ServerContext {
  // Reference to the runtime from core::get_runtime(). It supplies the layout, the audit log and
  // the log paths, so a context must not outlive it.
  core::Runtime& rt;
  // The profile JSON moved out of the secret store. dbms_args reads the DBMS and infobase settings
  // from it, and clone copies it to replace db_name.
  json profile;
  // The binary chosen by resolve_ibcmd; the build value returned with it is discarded.
  fs::path ibcmd_path;
  std::string slug;  // slugify(profile name): names the data directory and the artifacts
};

// Profile by name, kind server, then ibcmd for `version`, else the profile's pin, else the newest
// build with ibcmd. ToolInputError for the profile, OneCError for ibcmd; store errors pass through.
ServerContext resolve_server(const std::string& profile_name, const std::optional<std::string>& version) {
  core::Runtime& rt = core::get_runtime();
  // A runtime without a secret store raises logic_error, not an error result. The tools catch only
  // ToolInputError and OneCError, so this error propagates out of them.
  if (!rt.secrets) throw std::logic_error("runtime has no secret store");
  std::optional<json> profile = rt.secrets->get(profile_name);
  if (!profile) throw ToolInputError("no such profile: " + util::quoted(profile_name));
  const auto kind = profile->find("kind");
  // A missing kind key is rejected just like any value other than "server".
  if (kind == profile->end() || *kind != "server") {
    throw ToolInputError("profile " + util::quoted(profile_name) + " is not a server profile (kind != server)");
  }
  // An empty version counts as absent. A pin that is not a string, or is empty, is ignored, which
  // leaves chosen as nullopt and lets resolve_ibcmd pick the build.
  std::optional<std::string> chosen = non_empty(version);
  if (!chosen) {
    const auto pin = profile->find("platform_version");
    if (pin != profile->end() && pin->is_string()) chosen = non_empty(pin->get<std::string>());
  }
  auto [path, build] = ibcmd::resolve_ibcmd(chosen);
  // The slug comes from the name the caller gave, not from the profile's contents. Calls with the
  // same name therefore share data directories and backup names.
  return ServerContext{rt, std::move(*profile), std::move(path), slugify(profile_name)};
}

// Example: slug prod with suffix -clone gives <data_dir>/ibcmd/prod-clone; the default empty
// suffix gives <data_dir>/ibcmd/prod.
fs::path default_data_dir(const ServerContext& ctx, const std::string& suffix = "") {
  return ctx.rt.layout.data_dir() / "ibcmd" / (ctx.slug + suffix);
}

// non_empty treats an empty string as absent, so "" falls back to the default directory. The
// default path is computed even when it is not used.
std::string data_dir_of(const ServerContext& ctx, const std::optional<std::string>& given) {
  return non_empty(given).value_or(default_data_dir(ctx).string());
}

// `head` followed by the elements of `tail`.
std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string>& tail) {
  // head is taken by value, so nested calls like concat(concat(a, b), c) append straight into the
  // returned temporary.
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

void create_parent(const fs::path& path) {
  // A bare file name has no parent path, so nothing is created and the relative path resolves
  // against the working directory.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
}

bool exists(const std::string& path) {
  std::error_code ec;
  // An empty path is reported missing without touching the filesystem. The error_code overload
  // turns an inaccessible path into false instead of throwing.
  return !path.empty() && fs::exists(path, ec);
}

// One planned ibcmd command: its subcommand, --out log and artifact.
struct Step {
  std::vector<std::string> subcommand;
  fs::path log;
  // Passed to ibcmd::run as the artifact. It holds the .dt path for backup and restore, the export
  // directory, or the clone's target database name, and is nullopt for extension steps and apply.
  std::optional<std::string> artifact;
};

core::CommandResult run_step(const ServerContext& ctx, const Step& step, bool execute) {
  // Every step gets the same SERVER_TOOL_TIMEOUT; execute=false is passed through to ibcmd::run
  // for a dry run.
  return ibcmd::run(ctx.ibcmd_path, step.subcommand, step.log, SERVER_TOOL_TIMEOUT, execute, step.artifact);
}

// Audit of a single-command tool: ok unless it ran and failed; detail dry-run for a dry run.
void audit_single(const ServerContext& ctx, const std::string& tool, const json& args,
                  const core::CommandResult& result) {
  // An executed result with no success value counts as a failure. A dry run is always audited as
  // ok.
  const bool ok = !result.executed || result.success.value_or(false);
  ctx.rt.audit.record(tool, args, ok ? "ok" : "error", result.executed ? "" : "dry-run");
}

// Runs every step in order whatever the earlier ones returned; overall success is null for a
// dry run, else true only when every step succeeded. Audits tool with args.
json run_steps(const ServerContext& ctx, const std::string& tool, const json& audit_args,
               const std::vector<std::pair<std::string, Step>>& steps, bool execute, json head) {
  json step_results = json::object();
  bool all_ok = true;
  for (const auto& [name, step] : steps) {
    const core::CommandResult result = run_step(ctx, step, execute);
    // run_step is called before the && is evaluated, so a failed step never stops later steps from
    // running. For a dry run all_ok is computed but never reported.
    all_ok = all_ok && result.success.value_or(false);
    // Results are keyed by step name, so a repeated name would keep only the last result; every
    // caller uses distinct names.
    step_results[name] = result.as_dict();
  }
  const json success = execute ? json(all_ok) : json(nullptr);
  // Same rule as audit_single: a dry run is audited ok with detail dry-run, even though nothing
  // ran.
  ctx.rt.audit.record(tool, audit_args, (!execute || all_ok) ? "ok" : "error", execute ? "" : "dry-run");
  // head carries the tool's own fields; these three keys overwrite any keys of the same name in
  // it.
  head["executed"] = execute;
  head["success"] = success;
  head["steps"] = std::move(step_results);
  return head;
}

// Adds or updates the export in onec.configs.yaml; the mapping the result reports.
json register_export(const core::Runtime& rt, const std::string& slug, const fs::path& dir) {
  // Only the upsert's action is kept, paired with the configuration file path. Read and write
  // errors from the upsert are not caught here, so they propagate out of the calling tool.
  const json upserted = core::upsert_onec_config(rt.layout.onec_configs_yaml(), slug, dir.string());
  return json{{"action", upserted.at("action")}, {"config_file", rt.layout.onec_configs_yaml().string()}};
}

}  // namespace

std::string server_backup_infobase(const ServerBackupArgs& args) {
  // ServerContext holds a reference and has no default constructor, so it lives in an optional
  // that is filled inside the try. Every catch returns, so the optional is always engaged after
  // the try.
  std::optional<ServerContext> ctx;
  Step step;
  std::string dest;
  std::string data_dir;
  try {
    ctx.emplace(resolve_server(args.profile, args.platform_version));
    data_dir = data_dir_of(*ctx, args.data_dir);
    // An empty dest counts as absent and gets the timestamped default in the backups directory.
    dest = non_empty(args.dest).value_or(
        (ctx->rt.layout.backups_dir() / (ctx->slug + "-" + timestamp() + ".dt")).string());
    // Command shape: infobase dump <dbms options> <dest>, using the dump user flag. Errors raised
    // while building it from dbms_args end in the same catches.
    step = {concat(concat({"infobase", "dump"}, ibcmd::dbms_args(ctx->profile, DUMP_USER_FLAG, data_dir, false, false)),
                   {dest}),
            log_path(ctx->rt, "server_backup"), dest};
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  } catch (const core::OneCError& e) {
    return util::error(e.what());
  }
  // Directories are made only when executing, so a dry run leaves the filesystem untouched. A
  // failure here throws filesystem_error, which the catches above do not cover.
  if (args.execute) {
    create_parent(dest);
    fs::create_directories(data_dir);
  }
  const auto result = run_step(*ctx, step, args.execute);
  // The audit records only profile and execute, not dest or data_dir.
  audit_single(*ctx, "server_backup_infobase", {{"profile", args.profile}, {"execute", args.execute}}, result);
  return util::ok(with_command({{"profile", args.profile}, {"dest", dest}}, result));
}

std::string server_restore_infobase(const ServerRestoreArgs& args) {
  std::optional<ServerContext> ctx;
  Step step;
  try {
    ctx.emplace(resolve_server(args.profile, args.platform_version));
    const auto options = ibcmd::dbms_args(ctx->profile, USER_FLAG, data_dir_of(*ctx, args.data_dir), true, true);
    // create_database=true builds infobase create --create-database --restore=<source>. Otherwise
    // it builds infobase restore with source as the last positional argument.
    step.subcommand = args.create_database
                          ? concat(concat({"infobase", "create"}, options), {"--create-database", "--restore=" + args.source})
                          : concat(concat({"infobase", "restore"}, options), {args.source});
    step.log = log_path(ctx->rt, "server_restore");
    step.artifact = args.source;
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  } catch (const core::OneCError& e) {
    return util::error(e.what());
  }
  // The .dt check runs only when executing, so a dry run with a wrong path still returns the
  // command. A missing file returns before the run and writes no audit line.
  if (args.execute && !exists(args.source)) return util::error("source .dt not found: " + args.source);
  const auto result = run_step(*ctx, step, args.execute);
  audit_single(*ctx, "server_restore_infobase",
               {{"profile", args.profile}, {"create_database", args.create_database}, {"execute", args.execute}},
               result);
  return util::ok(with_command(
      {{"profile", args.profile}, {"source", args.source}, {"create_database", args.create_database}}, result));
}

std::string server_clone_infobase(const ServerCloneArgs& args) {
  std::optional<ServerContext> ctx;
  Step dump;
  Step create;
  std::string source_data;
  std::string target_data;
  std::string dt;
  try {
    ctx.emplace(resolve_server(args.profile, args.platform_version));
    // The source data directory is always the default one, because the clone tool takes no
    // data_dir argument.
    source_data = default_data_dir(*ctx).string();
    target_data = non_empty(args.target_data_dir).value_or(default_data_dir(*ctx, "-clone").string());
    // The intermediate .dt, named <slug>-clone-<timestamp>.dt in the backups directory, is the
    // dump's output and the create step's --restore input.
    dt = (ctx->rt.layout.backups_dir() / (ctx->slug + "-clone-" + timestamp() + ".dt")).string();
    // A copy of the profile that differs only in db_name, so the target keeps the source's DBMS
    // host and user.
    json target = ctx->profile;
    target["db_name"] = args.target_db_name;
    dump = {concat(concat({"infobase", "dump"}, ibcmd::dbms_args(ctx->profile, DUMP_USER_FLAG, source_data, false,
                                                                  false)),
                   {dt}),
            log_path(ctx->rt, "server_clone_dump"), dt};
    // The create step's artifact is the new database name, not a file.
    create = {concat(concat({"infobase", "create"}, ibcmd::dbms_args(target, USER_FLAG, target_data, true, true)),
                     {"--create-database", "--restore=" + dt}),
              log_path(ctx->rt, "server_clone_create"), args.target_db_name};
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  } catch (const core::OneCError& e) {
    return util::error(e.what());
  }
  if (args.execute) {
    create_parent(dt);
    fs::create_directories(source_data);
    fs::create_directories(target_data);
  }
  // Vector order is run order: dump first, then create.
  json body = run_steps(*ctx, "server_clone_infobase",
                        {{"profile", args.profile}, {"target_db_name", args.target_db_name}, {"execute", args.execute}},
                        {{"dump", dump}, {"create", create}}, args.execute,
                        {{"profile", args.profile}, {"target_db_name", args.target_db_name}});
  return util::ok(body);
}

std::string server_load_extension(const ServerLoadExtensionArgs& args) {
  std::optional<ServerContext> ctx;
  std::vector<std::pair<std::string, Step>> steps;
  try {
    ctx.emplace(resolve_server(args.profile, args.platform_version));
    const auto options = ibcmd::dbms_args(ctx->profile, USER_FLAG, data_dir_of(*ctx, args.data_dir), true, true);
    // With a ref the options already hold the infobase's --name; the extension's comes last.
    std::vector<std::string> create = concat(concat({"infobase", "config", "extension", "create"}, options),
                                             {"--name=" + args.extension});
    // An empty name_prefix or purpose is omitted, exactly like an absent one.
    if (const auto prefix = non_empty(args.name_prefix)) create.push_back("--name-prefix=" + *prefix);
    // --purpose and its value are two separate arguments, while the other options use the
    // --key=value form.
    if (const auto purpose = non_empty(args.purpose)) create.insert(create.end(), {"--purpose", *purpose});
    const std::string extension_option = "--extension=" + args.extension;
    // Run order is create, load, apply. All three use the same DBMS options and none names an
    // artifact.
    steps = {
        {"create", {create, log_path(ctx->rt, "server_ext_create"), std::nullopt}},
        {"load",
         {concat(concat({"infobase", "config", "load"}, options), {extension_option, args.source_cfe}),
          log_path(ctx->rt, "server_ext_load"), std::nullopt}},
        {"apply",
         {concat(concat({"infobase", "config", "apply"}, options), {extension_option, "--force"}),
          log_path(ctx->rt, "server_ext_apply"), std::nullopt}},
    };
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  } catch (const core::OneCError& e) {
    return util::error(e.what());
  }
  // As in restore, the file is checked only when executing, and a missing file returns before any
  // run or audit line.
  if (args.execute && !exists(args.source_cfe)) return util::error("source .cfe not found: " + args.source_cfe);
  json body = run_steps(*ctx, "server_load_extension",
                        {{"profile", args.profile}, {"extension", args.extension}, {"execute", args.execute}}, steps,
                        args.execute, {{"profile", args.profile}, {"extension", args.extension}});
  return util::ok(body);
}

std::string server_update_db_config(const ServerUpdateDbConfigArgs& args) {
  std::optional<ServerContext> ctx;
  Step step;
  // Normalised before the try so that an empty string means the main configuration everywhere: in
  // the command, in the audit (null) and in the result ("(main)").
  const auto extension = non_empty(args.extension);
  try {
    ctx.emplace(resolve_server(args.profile, args.platform_version));
    step.subcommand = concat({"infobase", "config", "apply"},
                             ibcmd::dbms_args(ctx->profile, USER_FLAG, data_dir_of(*ctx, args.data_dir), true, true));
    // The extension option goes before --force; without it, apply targets the main configuration.
    if (extension) step.subcommand.push_back("--extension=" + *extension);
    step.subcommand.emplace_back("--force");
    step.log = log_path(ctx->rt, "server_update_db");
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  } catch (const core::OneCError& e) {
    return util::error(e.what());
  }
  const auto result = run_step(*ctx, step, args.execute);
  audit_single(*ctx, "server_update_db_config",
               {{"profile", args.profile}, {"extension", extension ? json(*extension) : json(nullptr)},
                {"execute", args.execute}},
               result);
  return util::ok(with_command({{"profile", args.profile}, {"extension", extension.value_or("(main)")}}, result));
}

std::string server_config_export(const ServerConfigExportArgs& args) {
  std::optional<ServerContext> ctx;
  Step step;
  std::string slug;
  fs::path export_dir;
  try {
    ctx.emplace(resolve_server(args.profile, args.platform_version));
    // An empty slug counts as absent. The value is slugified in both cases, so the directory name
    // and the registry key always match.
    slug = slugify(non_empty(args.slug).value_or(args.profile));
    export_dir = ctx->rt.layout.config_source_dir(slug);
    step = {concat(concat({"infobase", "config", "export"},
                          ibcmd::dbms_args(ctx->profile, USER_FLAG, data_dir_of(*ctx, args.data_dir), true, true)),
                   {export_dir.string()}),
            log_path(ctx->rt, "server_config_export"), export_dir.string()};
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  } catch (const core::OneCError& e) {
    return util::error(e.what());
  }
  // Only the export directory is created here; unlike backup and clone, the data directory is not
  // created.
  if (args.execute) fs::create_directories(export_dir);
  const auto result = run_step(*ctx, step, args.execute);
  // Audited before the registration, so an export that ran is on record even if the
  // configuration list cannot be rewritten.
  audit_single(*ctx, "server_config_export", {{"profile", args.profile}, {"slug", slug}, {"execute", args.execute}},
               result);
  json body = with_command({{"profile", args.profile}, {"slug", slug}, {"config_dir", export_dir.string()}}, result);
  // Registration needs an executed, successful run and register=true; otherwise the body has no
  // registered key.
  if (result.executed && result.success.value_or(false) && args.register_export) {
    body["registered"] = register_export(ctx->rt, slug, export_dir);
  }
  return util::ok(body);
}

std::vector<mcp::ToolDecl> server_tool_decls() {
  using mcp::ParamType;
  using mcp::param;
  // These parameter objects are shared by several declarations, so changing one changes every tool
  // that lists it.
  const auto profile = profile_param(
      "server credential profile name (kind server; see list_profiles); its secrets are resolved on the host and "
      "never returned");
  const auto data_dir = param("data_dir", ParamType::String,
                              "the standalone server's data directory (--data); default "
                              "data/ibcmd/<profile> under the stack root",
                              json(nullptr));
  const auto platform_version = platform_version_param(
      "build version prefix to use, such as 8.3.27; without it the profile's pinned build, else the newest build "
      "that has ibcmd");
  // Defaults to false, like the argument structs, so omitting execute gives a dry run.
  const auto execute = execute_param(false,
                                     "false (default) is a dry run that returns the exact ibcmd command for review "
                                     "on the target server; true runs it");
  const std::string common_tail =
      " Works on the DBMS directly with ibcmd (1C standalone server), no running 1C cluster needed; ibcmd ships "
      "only with the 1C server components, and a client-only host reports that it is missing. Credentials come "
      "from a server profile: DBMS side dbms, db_host, db_name, db_user, db_password; infobase side ib_user, "
      "ib_password. Defaults to a dry run that returns the exact command with passwords masked (***); review it, "
      "then call again with execute=true. Every call is audited.";
  const mcp::Annotations writing_file{.read_only = true, .destructive = false, .idempotent = false};
  // Restore, extension load and update share overwriting; backup uses writing_file, clone creating
  // and export exporting.
  const mcp::Annotations overwriting{.read_only = false, .destructive = true, .idempotent = true};
  const mcp::Annotations creating{.read_only = false, .destructive = false, .idempotent = false};
  const mcp::Annotations exporting{.read_only = false, .destructive = false, .idempotent = true};

  std::vector<mcp::ToolDecl> decls;
  // Each declaration gives the name, a description ending in common_tail, the parameter list, the
  // annotations, a true flag set on all six, and the handler.
  decls.push_back(
      {"server_backup_infobase",
       "Back up a client-server infobase to a .dt file (ibcmd infobase dump). `dest` defaults to "
       "data/backups/<profile>-<YYYYMMDD-HHMMSS>.dt under the stack root. The dump needs an infobase without active "
       "connections. A .dt file serves to move an infobase; it does not replace a DBMS-level backup." +
           common_tail,
       {profile, param("dest", ParamType::String, "path of the .dt file to write", json(nullptr)), data_dir,
        platform_version, execute},
       writing_file, true,
       [](const mcp::ToolArgs& a) {
         // Braced initialisation fills ServerBackupArgs in field order (profile, dest, data_dir,
         // platform_version, execute). Reordering the struct would silently swap values between
         // same-typed optionals.
         return server_backup_infobase({a.str("profile"), a.opt_str("dest"), a.opt_str("data_dir"),
                                        a.opt_str("platform_version"), a.boolean("execute")});
       }});
  decls.push_back(
      {"server_restore_infobase",
       "Restore a client-server infobase from a .dt file (ibcmd infobase restore). DESTRUCTIVE: the restore "
       "OVERWRITES the target infobase. With create_database=true the database is created and the infobase is "
       "made from the .dt instead (ibcmd infobase create --create-database --restore)." +
           common_tail,
       {profile, param("source", ParamType::String, "path of the .dt file", std::nullopt),
        param("create_database", ParamType::Boolean, "create the database and the infobase from the .dt", json(false)),
        data_dir, platform_version, execute},
       overwriting, true,
       [](const mcp::ToolArgs& a) {
         // Parameters declared with a std::nullopt default are read with str; those declared with
         // a json default are read with opt_str or boolean.
         return server_restore_infobase({a.str("profile"), a.str("source"), a.boolean("create_database"),
                                         a.opt_str("data_dir"), a.opt_str("platform_version"), a.boolean("execute")});
       }});
  decls.push_back(
      {"server_clone_infobase",
       "Clone a client-server infobase into a new database on the same DBMS server: step dump (ibcmd infobase "
       "dump to data/backups/<profile>-clone-<YYYYMMDD-HHMMSS>.dt), then step create (ibcmd infobase create "
       "--create-database --restore). The clone reuses the source profile's DBMS server and user and differs only "
       "in the database name (and optionally the data directory, default data/ibcmd/<profile>-clone). Its dry run "
       "returns the two-step plan." +
           common_tail,
       {profile, param("target_db_name", ParamType::String, "name of the new database", std::nullopt),
        param("target_data_dir", ParamType::String, "data directory of the clone", json(nullptr)), platform_version,
        execute},
       creating, true,
       [](const mcp::ToolArgs& a) {
         // target_data_dir fills the third field of ServerCloneArgs; clone exposes no data_dir
         // parameter.
         return server_clone_infobase({a.str("profile"), a.str("target_db_name"), a.opt_str("target_data_dir"),
                                       a.opt_str("platform_version"), a.boolean("execute")});
       }});
  decls.push_back(
      {"server_load_extension",
       "Load a .cfe file into a client-server infobase as the named extension in three steps: create (ibcmd "
       "infobase config extension create; the extension is created when absent), load (config load "
       "--extension), apply (config apply --extension --force). `name_prefix` is the extension's object-name "
       "prefix; `purpose` is the extension's purpose (for example patch), omitted for a default extension. Its dry "
       "run returns the three-step plan." +
           common_tail,
       {profile, param("source_cfe", ParamType::String, "path of the .cfe file", std::nullopt),
        param("extension", ParamType::String, "extension name", std::nullopt),
        param("name_prefix", ParamType::String, "the extension's object-name prefix", json(nullptr)),
        param("purpose", ParamType::String, "the extension's purpose, e.g. customization, add-on, patch",
              json(nullptr)),
        data_dir, platform_version, execute},
       overwriting, true,
       [](const mcp::ToolArgs& a) {
         // Eight fields in ServerLoadExtensionArgs order. source_cfe, extension, name_prefix and
         // purpose are all strings, so only their position keeps them apart.
         return server_load_extension({a.str("profile"), a.str("source_cfe"), a.str("extension"),
                                       a.opt_str("name_prefix"), a.opt_str("purpose"), a.opt_str("data_dir"),
                                       a.opt_str("platform_version"), a.boolean("execute")});
       }});
  decls.push_back(
      {"server_update_db_config",
       "Apply the loaded configuration (or one extension) to a client-server infobase's database: ibcmd infobase "
       "config apply --force, the database restructuring. DESTRUCTIVE. `extension` applies that extension instead "
       "of the main configuration." +
           common_tail,
       {profile,
        param("extension", ParamType::String, "apply this extension instead of the main configuration",
              json(nullptr)),
        data_dir, platform_version, execute},
       overwriting, true,
       [](const mcp::ToolArgs& a) {
         // extension is optional here; an empty value reaches server_update_db_config and is
         // treated as the main configuration.
         return server_update_db_config({a.str("profile"), a.opt_str("extension"), a.opt_str("data_dir"),
                                         a.opt_str("platform_version"), a.boolean("execute")});
       }});
  decls.push_back(
      {"server_config_export",
       "Export the configuration of a client-server infobase to XML files (ibcmd infobase config export) into "
       "data/configs/<slug> under the stack root, always in the hierarchical format, and register it for the onec "
       "service in etc/onec.configs.yaml (register=true, after a successful run). `slug` defaults to the profile "
       "name." +
           common_tail,
       {profile, param("slug", ParamType::String, "name of the export directory and of its entry", json(nullptr)),
        param("register", ParamType::Boolean, "register the export for the onec service", json(true)), data_dir,
        platform_version, execute},
       exporting, true,
       [](const mcp::ToolArgs& a) {
         // The register parameter fills the register_export field, third in
         // ServerConfigExportArgs.
         return server_config_export({a.str("profile"), a.opt_str("slug"), a.boolean("register"),
                                      a.opt_str("data_dir"), a.opt_str("platform_version"), a.boolean("execute")});
       }});
  return decls;
}

}  // namespace ondrel::tools
