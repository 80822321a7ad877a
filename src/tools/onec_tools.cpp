/*
 * Runs the 1C designer for infobase operations and for taking external data processors apart and
 * putting them together. The infobase operations are the configuration check, listing extensions,
 * backup, dumping, loading and deleting an extension, the database update, and restore. Each tool
 * resolves its profile into an operation context, builds the designer's batch arguments, and
 * passes them to run_designer_op. That function either runs the designer or only reports the
 * command line, and it writes one audit entry in both cases. A result is built from head (profile,
 * platform and the tool's own keys), the command details that with_command adds, and keys such as
 * parsed output that are added only after a successful run. A ToolInputError becomes an error
 * reply. The external-processor tools build plain JSON first, so their own checks can return error
 * objects without throwing. The declaration lists map the MCP arguments by position onto each
 * tool's argument struct.
 */
#include "tools/onec_tools.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "core/sandbox.h"
#include "util/text_decode.h"
#include "util/yaml_output.h"
#include "util/fs_query.h"

namespace ondrel::tools {

namespace {

using util::has_entries;

// status ok, profile, platform, then the tool's own keys.
json head(const std::string& profile, const core::PlatformInstall& platform, const json& own = json::object()) {
  // The own keys are copied after profile and platform, so an own key named profile or platform
  // overwrites them.
  json out = json::object();
  out["profile"] = profile;
  out["platform"] = platform.version;
  for (const auto& [key, value] : own.items()) out[key] = value;
  return out;
}

std::string finish(json head_keys, const core::CommandResult& result, const json& after = json::object()) {
  // with_command adds the command details before the after keys are added, so an after key can
  // replace a command key of the same name.
  json body = with_command(std::move(head_keys), result);
  for (const auto& [key, value] : after.items()) body[key] = value;
  return util::ok(body);
}

void create_parent(const fs::path& path) {
  // Only the parent directory is made, for tools whose designer output is a single file.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
}

bool exists(const std::string& path) {
  std::error_code ec;
  // An empty path is rejected without a filesystem call, and a filesystem error counts as absent.
  return !path.empty() && fs::exists(path, ec);
}

// Every regular file below dir, relative with forward slashes, sorted; empty when dir is absent.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  // The walk stops at the first error, which includes dir not existing, and keeps whatever was
  // collected so far. Directories without permission are skipped instead of ending the walk.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // Each path is relative to dir and uses forward slashes on every platform, such as
    // "Ext/ObjectModule.bsl".
    if (it->is_regular_file(type_ec)) files.push_back(it->path().lexically_relative(dir).generic_string());
  }
  // Sorted so the listing does not depend on the order in which the directory is read.
  std::sort(files.begin(), files.end());
  return files;
}

// The last component of a directory path, trailing separators ignored ("/a/b/" -> "b").
std::string dir_name(const std::string& dir) {
  fs::path path(dir);
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  return path.filename().string();
}

// Used by the external-processor helpers, which return JSON instead of reply text.
json error_result(const std::string& message) { return json{{"status", "error"}, {"error", message}}; }

json ok_result(json head_keys, const core::CommandResult& result, const json& after = json::object()) {
  // status is inserted first so that it leads the object. with_command then adds the command
  // details, and the after keys follow.
  json body = json{{"status", "ok"}};
  for (const auto& [key, value] : head_keys.items()) body[key] = value;
  body = with_command(std::move(body), result);
  for (const auto& [key, value] : after.items()) body[key] = value;
  return body;
}

}  // namespace

core::CommandResult run_designer_op(const std::string& op, core::Runtime& rt, const core::PlatformInstall& platform,
                                    const json& profile, const std::vector<std::string>& batch, bool execute,
                                    int timeout, const std::optional<std::string>& artifact) {
  // artifact is the file or directory the operation writes or reads, passed through unchanged.
  // timeout limits the designer run.
  core::CommandResult result =
      core::run_designer(platform, profile, batch, log_path(rt, op), timeout, execute, artifact);
  // A dry run counts as ok. A run that executed counts as ok only when success is set and true, so
  // an unknown outcome is logged as an error. For example, execute=false records "ok" with the
  // note "dry-run", while an executed run with no success value records "error" and no note.
  const bool ok = !result.executed || result.success.value_or(false);
  // The audit details hold the whole batch, so the designer arguments of every call, whether it
  // ran or not, can be read back from the log.
  rt.audit.record(op, {{"execute", execute}, {"platform", platform.version}, {"batch", batch}}, ok ? "ok" : "error",
                  result.executed ? "" : "dry-run");
  return result;
}

std::string check_config(const CheckConfigArgs& args) {
  try {
    auto ctx = resolve(args.profile, args.platform_version);
    std::vector<std::string> batch{"/CheckConfig"};
    // A non-empty checks list replaces the default entirely. An absent or empty list gives
    // ["/CheckConfig", "-ConfigLogIntegrity"], while checks=["-ThinClient"] gives ["/CheckConfig",
    // "-ThinClient"].
    if (args.checks && !args.checks->empty()) {
      batch.insert(batch.end(), args.checks->begin(), args.checks->end());
    } else {
      batch.emplace_back("-ConfigLogIntegrity");
    }
    // The -Extension pair goes after the checks, and an empty string counts as no extension.
    if (const auto extension = non_empty(args.extension)) {
      batch.emplace_back("-Extension");
      batch.push_back(*extension);
    }
    auto result = run_designer_op("check_config", ctx.rt, ctx.platform, ctx.profile, batch, args.execute);
    return finish(head(args.profile, ctx.platform), result);
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
}

std::string list_extensions(const ListExtensionsArgs& args) {
  try {
    auto ctx = resolve(args.profile, args.platform_version);
    // This call passes its own timeout, LIST_EXTENSIONS_TIMEOUT.
    auto result = run_designer_op("list_extensions", ctx.rt, ctx.platform, ctx.profile,
                                  {"/DumpDBCfgList", "-AllExtensions"}, args.execute, LIST_EXTENSIONS_TIMEOUT);
    json after = json::object();
    // Names are parsed only from a run that executed and succeeded, so a dry run or a failed run
    // has no extensions or count keys.
    if (result.executed && result.success.value_or(false)) {
      json names = json::array();
      // Each line of the designer log that is not blank is trimmed and taken as one extension
      // name.
      for (const auto& line : util::split_lines(result.log)) {
        std::string name = util::trim(line);
        if (!name.empty()) names.push_back(std::move(name));
      }
      after = json{{"extensions", names}, {"count", names.size()}};
    }
    return finish(head(args.profile, ctx.platform), result, after);
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
}

std::string backup_infobase(const BackupInfobaseArgs& args) {
  try {
    auto ctx = resolve(args.profile, args.platform_version);
    // The default dest is <backups_dir>/<slugified profile>-<timestamp>.dt, and an empty dest
    // string counts as absent.
    const std::string dest = non_empty(args.dest).value_or(
        (ctx.rt.layout.backups_dir() / (slugify(args.profile) + "-" + timestamp() + ".dt")).string());
    // The directory is made only when the command runs, so a dry run writes nothing to disk.
    if (args.execute) create_parent(dest);
    auto result =
        run_designer_op("backup_infobase", ctx.rt, ctx.platform, ctx.profile, {"/DumpIB", dest}, args.execute,
                        DESIGNER_TOOL_TIMEOUT, dest);
    return finish(head(args.profile, ctx.platform, {{"dest", dest}}), result);
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
}

std::string dump_extension(const DumpExtensionArgs& args) {
  try {
    auto ctx = resolve(args.profile, args.platform_version);
    // The default dest is under extensions_dir, named from the slugified extension and a
    // timestamp, with .cfe as its suffix.
    const std::string dest = non_empty(args.dest).value_or(
        (ctx.rt.layout.extensions_dir() / (slugify(args.extension) + "-" + timestamp() + ".cfe")).string());
    if (args.execute) create_parent(dest);
    auto result = run_designer_op("dump_extension", ctx.rt, ctx.platform, ctx.profile,
                                  {"/DumpCfg", dest, "-Extension", args.extension}, args.execute,
                                  DESIGNER_TOOL_TIMEOUT, dest);
    return finish(head(args.profile, ctx.platform, {{"extension", args.extension}, {"dest", dest}}), result);
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
}

std::string load_extension(const LoadExtensionArgs& args) {
  try {
    auto ctx = resolve(args.profile, args.platform_version);
    // The source check comes before the designer call, so even a dry run fails when the source is
    // missing.
    if (!exists(args.source)) return util::error("source not found: " + args.source);
    std::vector<std::string> batch{"/LoadCfg", args.source, "-Extension", args.extension};
    // With update_db, the same designer batch carries a second command that applies the loaded
    // extension. Extension "X" gives /LoadCfg <source> -Extension X /UpdateDBCfg -Extension X.
    if (args.update_db) batch.insert(batch.end(), {"/UpdateDBCfg", "-Extension", args.extension});
    auto result = run_designer_op("load_extension", ctx.rt, ctx.platform, ctx.profile, batch, args.execute);
    return finish(head(args.profile, ctx.platform, {{"extension", args.extension}, {"source", args.source}}), result);
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
}

std::string update_db_config(const UpdateDbConfigArgs& args) {
  try {
    auto ctx = resolve(args.profile, args.platform_version);
    const auto extension = non_empty(args.extension);
    std::vector<std::string> batch{"/UpdateDBCfg"};
    // When both are set, -Server comes before -Extension.
    if (args.server) batch.emplace_back("-Server");
    if (extension) batch.insert(batch.end(), {"-Extension", *extension});
    auto result = run_designer_op("update_db_config", ctx.rt, ctx.platform, ctx.profile, batch, args.execute);
    // When no extension is named, the result labels the target as "(main)".
    return finish(head(args.profile, ctx.platform, {{"extension", extension.value_or("(main)")}}), result);
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
}

std::string delete_extension(const DeleteExtensionArgs& args) {
  try {
    auto ctx = resolve(args.profile, args.platform_version);
    auto result = run_designer_op("delete_extension", ctx.rt, ctx.platform, ctx.profile,
                                  {"/DeleteCfg", "-Extension", args.extension}, args.execute);
    return finish(head(args.profile, ctx.platform, {{"extension", args.extension}}), result);
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
}

std::string restore_infobase(const RestoreInfobaseArgs& args) {
  try {
    auto ctx = resolve(args.profile, args.platform_version);
    // As in load_extension, the .dt file must exist before even a dry run. The source is passed as
    // the artifact because the operation reads it.
    if (!exists(args.source)) return util::error("source .dt not found: " + args.source);
    auto result = run_designer_op("restore_infobase", ctx.rt, ctx.platform, ctx.profile, {"/RestoreIB", args.source},
                                  args.execute, DESIGNER_TOOL_TIMEOUT, args.source);
    return finish(head(args.profile, ctx.platform, {{"source", args.source}}), result);
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
}

json dump_external_processor_in(const OperationContext& ctx, const DumpExternalProcessorArgs& args) {
  std::error_code ec;
  // Only an existing regular file is accepted, so a directory path is reported as not found.
  if (args.source.empty() || !fs::is_regular_file(args.source, ec)) {
    return error_result("source not found: " + args.source);
  }
  // The default dest_dir comes from the source file's stem: "/in/Report.epf" gives the stem
  // "Report", which is slugified and given "-src" under extensions_dir.
  const std::string dest_dir = non_empty(args.dest_dir).value_or(
      (ctx.rt.layout.extensions_dir() / (slugify(fs::path(args.source).stem().string()) + "-src")).string());
  // The whole destination directory is made, not just its parent, because the designer writes a
  // tree of files into it. This happens only when the command runs.
  if (args.execute) fs::create_directories(dest_dir);
  const auto result =
      run_designer_op("dump_external_processor", ctx.rt, ctx.platform, ctx.profile,
                      {"/DumpExternalDataProcessorOrReportToFiles", dest_dir, args.source}, args.execute,
                      DESIGNER_TOOL_TIMEOUT, dest_dir);
  json after = json::object();
  // The file list is read from disk only after a successful run. It covers everything below
  // dest_dir, including files that were there before the run.
  if (result.executed && result.success.value_or(false)) after["files"] = files_below(dest_dir);
  return ok_result(head(args.profile, ctx.platform, {{"source", args.source}, {"dest_dir", dest_dir}}), result,
                   after);
}

json build_external_processor_in(const OperationContext& ctx, const BuildExternalProcessorArgs& args) {
  std::string source_dir;
  std::string source_name;
  // A non-empty task_id is checked first, so it wins when source_dir is also given.
  if (const auto task_id = non_empty(args.task_id)) {
    const core::TaskDir task = core::task_dir(ctx.rt.layout.tasks_dir(), args.identity, *task_id);
    // A task whose ext area has no entries is refused before the designer is called.
    if (!has_entries(task.ext())) {
      return error_result("task " + task.identity + "/" + task.task_id + " has no files in its ext area");
    }
    source_dir = task.ext().string();
    // A task source is named "ext", so its default file reads ext-<timestamp>.epf.
    source_name = "ext";
  } else if (const auto given = non_empty(args.source_dir)) {
    std::error_code ec;
    if (!fs::is_directory(*given, ec)) return error_result("source directory not found: " + *given);
    source_dir = *given;
    // For a directory given directly, the default name is its last component, with trailing
    // separators ignored.
    source_name = dir_name(*given);
  } else {
    return error_result("give either source_dir or task_id");
  }
  const std::string dest = non_empty(args.dest).value_or(
      (ctx.rt.layout.extensions_dir() / (slugify(source_name) + "-" + timestamp() + ".epf")).string());
  // The suffix test ignores case, so "Out.ERF" passes as a report and "out.zip" is refused. The
  // default dest ends in .epf, so it always passes.
  const std::string suffix = util::to_lower(fs::path(dest).extension().string());
  if (suffix != ".epf" && suffix != ".erf") {
    return error_result("dest must end in .epf (data processor) or .erf (report)");
  }
  // The suffix is checked before any directory is made or the designer runs.
  if (args.execute) create_parent(dest);
  const auto result =
      run_designer_op("build_external_processor", ctx.rt, ctx.platform, ctx.profile,
                      {"/LoadExternalDataProcessorOrReportFromFiles", source_dir, dest}, args.execute,
                      DESIGNER_TOOL_TIMEOUT, dest);
  return ok_result(head(args.profile, ctx.platform,
                        {{"source_dir", source_dir},
                         {"dest", dest},
                         {"task_id", args.task_id ? json(*args.task_id) : json(nullptr)},
                         {"note", BUILD_NOTE}}),
                   result);
}

std::string dump_external_processor(const DumpExternalProcessorArgs& args) {
  try {
    const auto ctx = resolve(args.profile, args.platform_version);
    // make_result turns the helper's JSON, whether ok or error, into the reply text.
    return util::make_result(dump_external_processor_in(ctx, args));
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
}

std::string build_external_processor(const BuildExternalProcessorArgs& args) {
  try {
    const auto ctx = resolve(args.profile, args.platform_version);
    return util::make_result(build_external_processor_in(ctx, args));
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
}

namespace {

// Parameters and description text that every designer tool shares.
mcp::ParamDecl designer_platform_version_param() {
  // Shared so that every designer tool describes how a build is chosen in the same words.
  return platform_version_param(
      "build version prefix to use for this call, such as 8.3.24 or 8.3.24.1467; without it the profile's pinned "
      "build, else the newest build that has a designer");
}

mcp::ParamDecl designer_execute_param(bool default_value) {
  // The description depends on the default: tools that run at once explain what false does, and
  // tools that dry-run first explain what true does.
  return execute_param(default_value,
                       default_value ? "run the command; false returns the exact command line without running it"
                                     : "false (default) is a dry run that returns the exact command line for "
                                       "review; true runs it");
}

const char* const COMMON_TAIL =
    " Secrets come from the profile and never appear in the result (passwords show as /P***). The result names "
    "the platform build that ran; every call is audited.";

}  // namespace

std::vector<mcp::ToolDecl> infobase_tool_decls() {
  using mcp::ParamType;
  using mcp::param;
  const auto profile = profile_param();
  const auto platform_version = designer_platform_version_param();
  // A reference to the function, not a parameter value, so each tool picks its own default for
  // execute.
  const auto execute = designer_execute_param;
  // There are three annotation sets: reading for tools that leave everything as it is,
  // writing_file for tools that leave the infobase alone but write a new file on each run (hence
  // not idempotent), and changing for tools that alter the infobase.
  const mcp::Annotations reading{.read_only = true, .destructive = false, .idempotent = true};
  const mcp::Annotations writing_file{.read_only = true, .destructive = false, .idempotent = false};
  const mcp::Annotations changing{.read_only = false, .destructive = true, .idempotent = true};
  const std::string common_tail = COMMON_TAIL;

  std::vector<mcp::ToolDecl> decls;
  decls.push_back(
      {"check_config",
       "Check the configuration of a profile's infobase with the designer's /CheckConfig. Read-only: runs at once. "
       "`checks` are designer check keys such as -ConfigLogIntegrity, -IncorrectReferences, -ThinClient, -Server; "
       "the default -ConfigLogIntegrity is the standard pre-update logical-integrity check. `extension` checks that "
       "extension instead of the whole configuration. Exit code 0 means passed; the designer's log is returned "
       "either way. Example: check_config(profile=\"dev\", checks=[\"-ConfigLogIntegrity\", \"-ThinClient\"])." +
           common_tail,
       {profile,
        param("checks", ParamType::Array, "designer check keys; default -ConfigLogIntegrity", json(nullptr)),
        param("extension", ParamType::String, "check this extension instead of the whole configuration",
              json(nullptr)),
        platform_version, execute(true)},
       reading,
       true,
       [](const mcp::ToolArgs& a) {
         // Aggregate initialisation is positional, so these values must follow the field order of
         // the argument struct; otherwise they land in the wrong fields. The same holds for every
         // lambda below.
         return check_config({a.str("profile"), a.opt_strings("checks"), a.opt_str("extension"),
                              a.opt_str("platform_version"), a.boolean("execute")});
       }});
  decls.push_back(
      {"list_extensions",
       "List the extensions of a profile's infobase (designer /DumpDBCfgList -AllExtensions). Read-only: runs at "
       "once. On success the result carries `extensions` (one name per entry) and `count`." +
           common_tail,
       {profile, platform_version, execute(true)},
       reading,
       false,
       [](const mcp::ToolArgs& a) {
         return list_extensions({a.str("profile"), a.opt_str("platform_version"), a.boolean("execute")});
       }});
  decls.push_back(
      {"backup_infobase",
       "Dump a profile's whole infobase to a .dt file (designer /DumpIB). Read-only for the infobase: it only writes "
       "a new file, and runs at once. `dest` defaults to data/backups/<profile>-<YYYYMMDD-HHMMSS>.dt under the stack "
       "root; restore it with restore_infobase." +
           common_tail,
       {profile, param("dest", ParamType::String, "path of the .dt file to write", json(nullptr)), platform_version,
        execute(true)},
       writing_file,
       true,
       [](const mcp::ToolArgs& a) {
         return backup_infobase(
             {a.str("profile"), a.opt_str("dest"), a.opt_str("platform_version"), a.boolean("execute")});
       }});
  decls.push_back(
      {"dump_extension",
       "Dump one extension of a profile's infobase to a .cfe file (designer /DumpCfg -Extension). Read-only for the "
       "infobase: runs at once. `dest` defaults to data/extensions/<extension>-<YYYYMMDD-HHMMSS>.cfe under the "
       "stack root." +
           common_tail,
       {profile, param("extension", ParamType::String, "extension name", std::nullopt),
        param("dest", ParamType::String, "path of the .cfe file to write", json(nullptr)), platform_version,
        execute(true)},
       writing_file,
       true,
       [](const mcp::ToolArgs& a) {
         return dump_extension({a.str("profile"), a.str("extension"), a.opt_str("dest"),
                                a.opt_str("platform_version"), a.boolean("execute")});
       }});
  decls.push_back(
      {"load_extension",
       "Load a .cfe file into a profile's infobase as the named extension (designer /LoadCfg -Extension), creating "
       "the extension when it is absent, and by default apply it to the database in the same designer call "
       "(/UpdateDBCfg -Extension). DESTRUCTIVE: replaces the extension. Defaults to a dry run that returns the "
       "exact command; call again with execute=true to run it. A directory of XML sources goes through "
       "load_config_source instead." +
           common_tail,
       {profile, param("source", ParamType::String, "path of the .cfe file", std::nullopt),
        param("extension", ParamType::String, "extension name", std::nullopt),
        param("update_db", ParamType::Boolean, "also apply the extension to the database (/UpdateDBCfg)", json(true)),
        platform_version, execute(false)},
       changing,
       true,
       [](const mcp::ToolArgs& a) {
         return load_extension({a.str("profile"), a.str("source"), a.str("extension"), a.boolean("update_db"),
                                a.opt_str("platform_version"), a.boolean("execute")});
       }});
  decls.push_back(
      {"update_db_config",
       "Apply the loaded configuration (or one extension) to the database: designer /UpdateDBCfg, the database "
       "restructuring. DESTRUCTIVE: defaults to a dry run that returns the exact command; call again with "
       "execute=true to run it. `extension` updates that extension instead of the main configuration; `server` "
       "runs the restructuring on the server (-Server, client-server infobases)." +
           common_tail,
       {profile,
        param("extension", ParamType::String, "update this extension instead of the main configuration",
              json(nullptr)),
        param("server", ParamType::Boolean, "run the restructuring on the server (client-server infobases)",
              json(false)),
        platform_version, execute(false)},
       changing,
       true,
       [](const mcp::ToolArgs& a) {
         return update_db_config({a.str("profile"), a.opt_str("extension"), a.boolean("server"),
                                  a.opt_str("platform_version"), a.boolean("execute")});
       }});
  decls.push_back(
      {"delete_extension",
       "Delete an extension from a profile's infobase (designer /DeleteCfg -Extension). DESTRUCTIVE: defaults to a "
       "dry run that returns the exact command; call again with execute=true to run it." +
           common_tail,
       {profile, param("extension", ParamType::String, "extension name", std::nullopt), platform_version,
        execute(false)},
       changing,
       false,
       [](const mcp::ToolArgs& a) {
         return delete_extension(
             {a.str("profile"), a.str("extension"), a.opt_str("platform_version"), a.boolean("execute")});
       }});
  decls.push_back(
      {"restore_infobase",
       "Restore a profile's infobase from a .dt file (designer /RestoreIB). DESTRUCTIVE: OVERWRITES the target "
       "infobase, configuration and data. Defaults to a dry run that returns the exact command; call again with "
       "execute=true to run it. Take a backup_infobase first." +
           common_tail,
       {profile, param("source", ParamType::String, "path of the .dt file", std::nullopt), platform_version,
        execute(false)},
       changing,
       true,
       [](const mcp::ToolArgs& a) {
         return restore_infobase(
             {a.str("profile"), a.str("source"), a.opt_str("platform_version"), a.boolean("execute")});
       }});
  return decls;
}

std::vector<mcp::ToolDecl> external_processor_tool_decls() {
  using mcp::ParamType;
  using mcp::param;
  std::vector<mcp::ToolDecl> decls;
  decls.push_back(
      {"dump_external_processor",
       "Take an external data processor or report (.epf/.erf on the host) apart into XML sources with the "
       "designer's /DumpExternalDataProcessorOrReportToFiles. Use it to get a working example of the source "
       "layout — the root XML with its schema and namespaces, an XML file per form, .bsl modules under Ext/ and "
       "Forms/ — to edit, instead of writing the root XML from memory. Changes nothing in the infobase: runs at "
       "once. `dest_dir` defaults to data/extensions/<file name without its extension>-src under the stack root; "
       "after a successful run `files` lists every file in it." +
           std::string(COMMON_TAIL),
       {profile_param(), param("source", ParamType::String, "path of the .epf or .erf file on the host", std::nullopt),
        param("dest_dir", ParamType::String, "directory to write the sources to", json(nullptr)),
        designer_platform_version_param(), designer_execute_param(true)},
       {.read_only = true, .destructive = false, .idempotent = true},
       true,
       [](const mcp::ToolArgs& a) {
         return dump_external_processor({a.str("profile"), a.str("source"), a.opt_str("dest_dir"),
                                         a.opt_str("platform_version"), a.boolean("execute")});
       }});
  decls.push_back(
      {"build_external_processor",
       "Assemble XML sources into an external data processor or report with the designer's "
       "/LoadExternalDataProcessorOrReportFromFiles: from `source_dir` on the host, or from the ext area of a task "
       "sandbox (`task_id` with `identity`: what you sent with ext_sync), which wins when both are given. `dest` "
       "must end in .epf (data processor) or .erf (report) — the extension decides which is built; it defaults to "
       "data/extensions/<source directory name>-<YYYYMMDD-HHMMSS>.epf under the stack root (ext-<…>.epf for a "
       "task). Does not change the infobase, but defaults to a dry run that returns the exact command; call again "
       "with execute=true to build. A successful assembly is not a code check: run check_modules separately." +
           std::string(COMMON_TAIL),
       {profile_param(),
        param("source_dir", ParamType::String, "directory of XML sources on the host", json(nullptr)),
        param("dest", ParamType::String, "path of the .epf or .erf file to write", json(nullptr)),
        param("task_id", ParamType::String, "build the ext area of this task sandbox instead of source_dir",
              json(nullptr)),
        param("identity", ParamType::String, "identity the task belongs to", json("default")),
        designer_platform_version_param(), designer_execute_param(false)},
       {.read_only = false, .destructive = false, .idempotent = false},
       true,
       [](const mcp::ToolArgs& a) {
         // Both task_id and source_dir are passed, and build_external_processor_in decides which
         // one is used.
         return build_external_processor({a.str("profile"), a.opt_str("source_dir"), a.opt_str("dest"),
                                          a.opt_str("task_id"), a.str("identity"), a.opt_str("platform_version"),
                                          a.boolean("execute")});
       }});
  return decls;
}

std::vector<mcp::ToolDecl> onec_tool_decls() {
  std::vector<mcp::ToolDecl> all = infobase_tool_decls();
  return all;
}

}  // namespace ondrel::tools
