/*
 * Tool handlers over a configuration's XML export: listing its metadata objects, loading it into a
 * profile's infobase (in full or in part, optionally with a task overlay laid over it) and
 * compile-checking modules. _source_dir locates the export, preferring a path registered in the
 * configs list over the layout default, and _resolve_targets turns object names and file paths
 * into dump-relative paths for a partial load. load_config_source_in chains up to three designer
 * runs (load, module check, database update), each later step running only when the earlier ones
 * succeeded or the call is a dry run, and audits the call. load_config_source and check_modules
 * first resolve the profile and platform and turn ToolInputError into an error result.
 */
#include "tools/source_tools.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <unordered_set>

#include "core/metadata_paths.h"
#include "core/onec_diag.h"
#include "core/sandbox.h"
#include "core/service_configs.h"
#include "util/quoted.h"
#include "util/text_decode.h"
#include "util/yaml_output.h"
#include "util/fs_query.h"
#include "util/strings.h"

namespace ondrel::tools {
namespace {

using util::has_entries;
using util::is_dir;
using util::is_file;
using util::join;

// Attached to a load result only when it was executed with check on and did not succeed overall.
const char* const CHECK_NOTE =
    "A load that exits 0 does not mean the code compiles — read steps.check_modules and diagnostics.";

json nullable(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// Both helpers shape optional arguments for the audit record: an absent value becomes null and an
// absent list becomes [].
json string_list(const std::optional<std::vector<std::string>>& items) {
  return items ? json(*items) : json::array();
}

// A present but empty list counts as absent, so objects=[] with no files means a full load.
bool non_empty_list(const std::optional<std::vector<std::string>>& items) { return items && !items->empty(); }

// list_source_objects passes the slug as given, while load_config_source_in passes the slugified
// one.
std::string missing_source(const std::string& shown_slug, const fs::path& dir) {
  return "no config source " + util::quoted(shown_slug) + " at " + dir.string() +
         " — run prepare_config_source first";
}

// The names of the regular files or subdirectories directly in `dir`, in path order.
std::vector<std::string> entries_of(const fs::path& dir, bool directories) {
  // std::filesystem::directory_iterator throws when dir cannot be opened, so callers check is_dir
  // first. Names are sorted as strings, not in directory order.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (directories ? entry.is_directory() : entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t count_files_below(const fs::path& dir) {
  std::size_t count = 0;
  // Counts regular files at any depth; directories themselves are not counted.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

// A check context is one designer key: a dash and letters, never a batch command of its own.
bool is_context_key(const std::string& key) {
  // `-Server` passes; `-`, `-Thin Client`, `/CheckModules` and `-Server2` fail. This keeps a
  // context from adding another batch command or argument. The unsigned char parameter keeps
  // std::isalpha defined for bytes above 127.
  return key.size() > 1 && key[0] == '-' &&
         std::all_of(key.begin() + 1, key.end(), [](unsigned char c) { return std::isalpha(c) != 0; });
}

// Empty when no extension is given, so the main configuration is targeted; shared by the load and
// /UpdateDBCfg batches.
std::vector<std::string> extension_keys(const std::optional<std::string>& extension) {
  if (!extension) return {};
  return {"-Extension", *extension};
}

// A result whose success is unknown counts as a failure.
bool succeeded(const core::CommandResult& result) { return result.success.value_or(false); }

json diagnostics_of(const core::CommandResult& result) {
  json out = json::array();
  for (const auto& diagnostic : core::parse_diagnostics(result.log)) out.push_back(diagnostic.as_dict());
  return out;
}

// The overlay as a dry run describes it: where the work tree would go and what the overlay holds.
json planned_overlay(const core::TaskDir& task) {
  json files = json::array();
  for (const auto& entry : core::list_files(task.overlay())) files.push_back(entry.at("path"));
  json out = json::object();
  out["work_dir"] = task.work().string();
  out["overlay_files"] = std::move(files);
  return out;
}

}  // namespace

// The first entry whose string name equals slug and whose path is a non-empty string wins;
// malformed entries are skipped. The fallback path is returned even if it does not exist, and
// callers test it with is_dir.
fs::path _source_dir(const core::Runtime& rt, const std::string& slug) {
  for (const auto& entry : core::list_onec_configs(rt.layout.onec_configs_yaml())) {
    const auto name = entry.find("name");
    const auto path = entry.find("path");
    if (name == entry.end() || path == entry.end() || !name->is_string() || !path->is_string()) continue;
    if (name->get_ref<const std::string&>() == slug && !path->get_ref<const std::string&>().empty()) {
      return fs::path(path->get_ref<const std::string&>());
    }
  }
  return rt.layout.config_source_dir(slug);
}

std::vector<std::string> _resolve_targets(const fs::path& root, const std::optional<std::vector<std::string>>& objects,
                                          const std::optional<std::vector<std::string>>& files,
                                          const std::vector<fs::path>& extra_roots) {
  // The reference comes first, so an object present both there and in the overlay resolves against
  // the reference.
  std::vector<fs::path> roots{root};
  roots.insert(roots.end(), extra_roots.begin(), extra_roots.end());
  std::vector<std::string> targets;
  std::vector<std::string> problems;

  for (const auto& name : objects.value_or(std::vector<std::string>{})) {
    std::string last_problem;
    bool found = false;
    // The first root where object_paths does not throw UnknownObject supplies the paths, each made
    // relative to that root with forward slashes. If every root throws, only the last root's
    // message is reported.
    for (const auto& base : roots) {
      try {
        for (const auto& path : core::object_paths(base, name)) {
          targets.push_back(path.lexically_relative(base).generic_string());
        }
        found = true;
        break;
      } catch (const core::UnknownObject& e) {
        last_problem = e.what();
      }
    }
    if (!found) problems.push_back(last_problem);
  }

  for (const auto& raw : files.value_or(std::vector<std::string>{})) {
    const fs::path rel = core::safe_relpath(raw);
    const std::string shown = rel.generic_string();
    // A file path is accepted when it exists under any root; it is passed on as the cleaned
    // relative path, not the raw input.
    const bool exists = std::any_of(roots.begin(), roots.end(), [&](const fs::path& base) { return util::exists(base / rel); });
    if (exists) {
      targets.push_back(shown);
    } else {
      problems.push_back("file not found in the dump or overlay: " + shown);
    }
  }

  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  // Duplicates are dropped while keeping the first occurrence, so the order follows objects first,
  // then files.
  for (auto& target : targets) {
    if (!seen.insert(target).second) continue;
    // The -files list is comma-separated: a comma inside a name would split it into other paths.
    if (target.find(',') != std::string::npos) {
      // The offending path is still kept; the recorded problem makes the whole call fail below.
      problems.push_back("a path with a comma cannot be passed in the comma-separated -files list: " + target);
    }
    unique.push_back(std::move(target));
  }
  // Every problem is reported at once: two unknown objects and one missing file give a single
  // message with three parts joined by "; ".
  if (!problems.empty()) throw ToolInputError(join(problems, "; "));
  return unique;
}

std::string list_source_objects(const ListSourceObjectsArgs& args) {
  const core::Runtime& rt = core::get_runtime();
  // The slug is slugified for the lookup, while messages and the result show it as given.
  const fs::path dir = _source_dir(rt, slugify(args.slug));
  if (!is_dir(dir)) return util::error(missing_source(args.slug, dir));
  // Checked after the directory, so a missing export is reported first even when limit is invalid.
  if (args.limit < 0) return util::error("limit must be 0 (no bound) or a positive number, got " +
                                         std::to_string(args.limit));
  std::optional<std::string> only_folder;
  if (!args.kind.empty()) {
    try {
      // Any accepted form of a kind (Документ, Documents, Document) maps to one dump folder; an
      // unknown kind becomes an error result.
      only_folder = core::resolve_folder(args.kind);
    } catch (const core::UnknownObject& e) {
      return util::error(e.what());
    }
  }
  // The filter is trimmed and lower-cased once; empty keeps every object, otherwise any
  // case-insensitive substring of the name matches.
  const std::string needle = util::to_lower(util::trim(args.name_filter));

  struct Found {
    std::string folder;
    std::string name;
  };
  std::vector<Found> found;
  for (const auto& folder : entries_of(dir, true)) {
    if (only_folder && folder != *only_folder) continue;
    // Only folders that are known metadata kinds are listed, so other directories in the export
    // are ignored. The result is ordered by folder and then by file name.
    if (!core::FOLDERS().contains(folder)) continue;
    for (const auto& file : entries_of(dir / folder, false)) {
      // Each object is its `<Name>.xml` description file: `Documents/Order.xml` gives `Order`.
      if (!file.ends_with(".xml")) continue;
      const std::string name = fs::path(file).stem().string();
      if (!needle.empty() && util::to_lower(name).find(needle) == std::string::npos) continue;
      found.push_back({folder, name});
    }
  }

  // total is taken before truncation: 350 matches with limit 200 give total 350 and returned 200.
  // With limit 0 nothing is cut.
  const std::size_t total = found.size();
  if (args.limit > 0 && found.size() > static_cast<std::size_t>(args.limit)) found.resize(args.limit);
  json objects = json::array();
  for (const auto& [folder, name] : found) {
    const fs::path object_dir = dir / folder / name;
    json summary = json::object();
    summary["object"] = folder + "." + name;
    // Counts the description file plus every file under the directory of the same name, if there
    // is one.
    summary["files"] = 1 + (is_dir(object_dir) ? count_files_below(object_dir) : 0);
    objects.push_back(std::move(summary));
  }

  json body = json::object();
  body["slug"] = args.slug;
  body["config_dir"] = dir.string();
  body["total"] = total;
  body["returned"] = objects.size();
  // Tells whether a partial load is possible, since load_config_source_in refuses one without this
  // file.
  body["incremental_dump"] = is_file(dir / DUMP_INFO);
  body["objects"] = std::move(objects);
  return util::ok(body);
}

std::string load_config_source_in(const OperationContext& ctx, const LoadConfigSourceArgs& args) {
  core::Runtime& rt = ctx.rt;
  const std::string slug = slugify(args.slug);
  const fs::path reference = _source_dir(rt, slug);
  if (!is_dir(reference)) return util::error(missing_source(slug, reference));
  const auto extension = non_empty(args.extension);
  fs::path source_root = reference;

  // A task's overlay: the load reads the work tree (reference + overlay), never the reference itself.
  std::optional<core::TaskDir> task;
  json overlay_info = nullptr;
  if (const auto task_id = non_empty(args.task_id)) {
    task = core::task_dir(rt.layout.tasks_dir(), args.identity, *task_id);
    // The overlay must have entries even for a dry run, so an empty task is refused before
    // anything is planned.
    if (!has_entries(task->overlay())) {
      return util::error("task " + task->identity + "/" + task->task_id +
                         " has no files in its overlay area — send them with ext_sync(area='overlay') first");
    }
    if (args.execute) {
      try {
        // Only an executed load writes the work tree; a dry run just describes it, so nothing
        // changes on disk.
        overlay_info = core::materialise(reference, task->overlay(), task->work());
      } catch (const core::SandboxError& e) {
        return util::error(e.what());
      }
    } else {
      overlay_info = planned_overlay(*task);
    }
    // The load reads the work tree even in a dry run, where the path shown may not exist yet.
    source_root = task->work();
  }

  const bool partial = non_empty_list(args.objects) || non_empty_list(args.files);
  std::vector<std::string> targets;
  if (partial) {
    try {
      std::vector<fs::path> extra;
      if (task) extra.push_back(task->overlay());
      // Targets are resolved against the reference and the overlay rather than the work tree, so a
      // dry run finds objects that exist only in the overlay without materialising anything.
      targets = _resolve_targets(reference, args.objects, args.files, extra);
    } catch (const ToolInputError& e) {
      return util::error(e.what());
    } catch (const core::SandboxError& e) {
      return util::error(e.what());
    }
    // The dump info is required in the reference even when loading a work tree, and it is checked
    // after the targets so that bad names are reported first.
    if (!is_file(reference / DUMP_INFO)) {
      return util::error(
          "partial load needs ConfigDumpInfo.xml in " + reference.string() +
          ", and it is not there. The dump carries no incremental bookkeeping (this is the case on platforms whose "
          "/DumpConfigToFiles has no -update), so the platform cannot place individual files into the "
          "configuration. Either re-dump with prepare_config_source, or load everything by omitting objects/files.");
    }
  }

  // Example of a partial load into an extension: /LoadConfigFromFiles <root> -Extension Ext -files
  // Documents/A.xml,Documents/A/Ext/ObjectModule.bsl -updateConfigDumpInfo.
  std::vector<std::string> load_batch{"/LoadConfigFromFiles", source_root.string()};
  for (auto& key : extension_keys(extension)) load_batch.push_back(std::move(key));
  if (partial) load_batch.insert(load_batch.end(), {"-files", join(targets, ","), "-updateConfigDumpInfo"});
  json steps = json::object();
  const core::CommandResult load =
      core::run_designer(ctx.platform, ctx.profile, load_batch, log_path(rt, "load_config_source"),
                         SOURCE_TOOL_TIMEOUT, args.execute, source_root.string());
  steps["load"] = load.as_dict();
  std::optional<bool> success;
  // In a dry run success stays unset and is returned as null.
  if (load.executed) success = succeeded(load);

  json diagnostics = json::array();
  // In a dry run the check command is listed as well; after an executed load that failed, no check
  // runs.
  if (args.check && (!load.executed || succeeded(load))) {
    const core::CommandResult check =
        core::run_designer(ctx.platform, ctx.profile, core::check_batch(extension),
                           log_path(rt, "load_config_source-check"), SOURCE_TOOL_TIMEOUT, args.execute);
    steps["check_modules"] = check.as_dict();
    if (check.executed) {
      diagnostics = diagnostics_of(check);
      // Overwrites the load-only result, so with check on success needs both the load and the
      // check.
      success = succeeded(load) && succeeded(check);
    }
  }

  // In a dry run the update is always shown; when executed it runs only after success, which with
  // check off means the load alone succeeded.
  if (args.update_db && (!args.execute || success.value_or(false))) {
    std::vector<std::string> batch{"/UpdateDBCfg"};
    for (auto& key : extension_keys(extension)) batch.push_back(std::move(key));
    const core::CommandResult update =
        core::run_designer(ctx.platform, ctx.profile, batch, log_path(rt, "load_config_source-updatedb"),
                           SOURCE_TOOL_TIMEOUT, args.execute);
    steps["update_db"] = update.as_dict();
    // A failed update makes the whole call fail, even after a successful load and check.
    if (update.executed) success = success.value_or(false) && succeeded(update);
  }

  // A dry run is audited as "ok"; an executed call is "ok" only when success is true.
  rt.audit.record("load_config_source",
                  {{"profile", args.profile},
                   {"slug", slug},
                   {"platform", ctx.platform.version},
                   {"objects", string_list(args.objects)},
                   {"files", string_list(args.files)},
                   {"task_id", nullable(args.task_id)},
                   {"extension", nullable(args.extension)},
                   {"update_db", args.update_db},
                   {"execute", args.execute}},
                  !args.execute || success.value_or(false) ? "ok" : "error", args.execute ? "" : "dry-run");

  json body = json::object();
  body["profile"] = args.profile;
  body["platform"] = ctx.platform.version;
  body["slug"] = slug;
  body["source_dir"] = source_root.string();
  body["mode"] = partial ? "partial" : "full";
  body["executed"] = args.execute;
  body["success"] = success ? json(*success) : json(nullptr);
  body["steps"] = std::move(steps);
  if (partial) {
    body["loaded_files"] = targets;
    body["loaded_file_count"] = targets.size();
  }
  if (task) body["overlay"] = std::move(overlay_info);
  if (!diagnostics.empty()) body["diagnostics"] = std::move(diagnostics);
  // Also added when the load itself failed and no check ran, since success is then false.
  if (args.execute && args.check && !success.value_or(false)) body["note"] = CHECK_NOTE;
  return util::ok(body);
}

// Catches ToolInputError from profile resolution and from load_config_source_in; other exceptions
// propagate.
std::string load_config_source(const LoadConfigSourceArgs& args) {
  try {
    const auto ctx = resolve(args.profile, args.platform_version);
    return load_config_source_in(ctx, args);
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
}

std::string check_modules_in(const OperationContext& ctx, const CheckModulesArgs& args) {
  const auto extension = non_empty(args.extension);
  // The default contexts apply when contexts is absent or empty.
  std::vector<std::string> contexts = core::CHECK_CONTEXTS;
  if (non_empty_list(args.contexts)) contexts = *args.contexts;
  // Every key is validated before anything runs, so one bad key refuses the whole call.
  for (const auto& key : contexts) {
    if (!is_context_key(key)) {
      return util::error("a check context is one designer key such as '-Server' (a dash and letters), got " +
                         util::quoted(key));
    }
  }
  const core::CommandResult result =
      core::run_designer(ctx.platform, ctx.profile, core::check_batch(extension, contexts),
                         log_path(ctx.rt, "check_modules"), SOURCE_TOOL_TIMEOUT, args.execute);
  ctx.rt.audit.record("check_modules",
                      {{"profile", args.profile},
                       {"platform", ctx.platform.version},
                       {"extension", nullable(args.extension)},
                       {"execute", args.execute}},
                      !result.executed || succeeded(result) ? "ok" : "error", result.executed ? "" : "dry-run");

  json head = json::object();
  head["profile"] = args.profile;
  head["platform"] = ctx.platform.version;
  head["extension"] = extension.value_or("(main)");
  json body = with_command(std::move(head), result);
  // passed, diagnostics and error_count appear only after an executed run; error_count is the
  // number of parsed diagnostics.
  if (result.executed) {
    json diagnostics = diagnostics_of(result);
    const std::size_t count = diagnostics.size();
    body["passed"] = succeeded(result);
    body["diagnostics"] = std::move(diagnostics);
    body["error_count"] = count;
  }
  return util::ok(body);
}

std::string check_modules(const CheckModulesArgs& args) {
  try {
    const auto ctx = resolve(args.profile, args.platform_version);
    return check_modules_in(ctx, args);
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
}

namespace {

mcp::ParamDecl source_platform_version_param() {
  return platform_version_param(
      "build version prefix to use for this call, such as 8.3.24; without it the profile's pinned build, else the "
      "newest build that has a designer");
}

}  // namespace

std::vector<mcp::ToolDecl> source_tool_decls() {
  using mcp::ParamType;
  using mcp::param;
  // The load is marked destructive but idempotent; listing and checking only read.
  const mcp::Annotations reading{.read_only = true, .destructive = false, .idempotent = true};
  const mcp::Annotations changing{.read_only = false, .destructive = true, .idempotent = true};
  const auto extension = [](const char* what) { return param("extension", ParamType::String, what, json(nullptr)); };

  std::vector<mcp::ToolDecl> decls;
  decls.push_back(
      {"list_source_objects",
       "List the metadata objects of a configuration export (data/configs/<slug>, made by prepare_config_source). "
       "Read-only. This is how to find the names that load_config_source takes in `objects`. Results use the "
       "dump's own form (Documents.ЗаказКлиента) with the number of files of each object; Russian names are "
       "accepted as input too. `kind` narrows the list to one kind in any of its forms (Документ, Documents, "
       "Document); `name_filter` keeps objects whose name contains it, in any letter case; `limit` bounds the "
       "count (0: no bound) while `total` counts every match. `incremental_dump` tells whether the export can take "
       "a partial load.",
       {param("slug", ParamType::String, "name of the export under data/configs", std::nullopt),
        param("kind", ParamType::String, "metadata kind, e.g. Документ, Documents or Document; empty: all kinds",
              json("")),
        param("name_filter", ParamType::String, "part of the object name, any letter case", json("")),
        param("limit", ParamType::Integer, "at most this many objects; 0 returns all", json(200))},
       reading,
       false,
       [](const mcp::ToolArgs& a) {
         // Positional initialisation must follow the field order of ListSourceObjectsArgs.
         return list_source_objects({a.str("slug"), a.str("kind"), a.str("name_filter"), a.integer("limit")});
       }});
  decls.push_back(
      {"load_config_source",
       "Load XML sources of a configuration export into the infobase of `profile` (designer /LoadConfigFromFiles) "
       "— use a test copy (prepare_test_copy), not the working base. It changes the infobase, so it DEFAULTS TO A "
       "DRY RUN that shows the commands, the files and the overlay replacements; execute=true runs it. Refresh the "
       "export with update_config_source first, or objects come back as they were at dump time. `objects` "
       "(e.g. [\"Документ.ЗаказКлиента\"]) are expanded to each object's description file plus everything in its "
       "directory and loaded alone (-files, needs ConfigDumpInfo.xml in the export); no objects and no files means "
       "a full load. `files` takes exact dump-relative paths, for what an object list does not cover (such as a "
       "new form file added to an existing object). `task_id` and `identity` select a task whose overlay area "
       "(sent with ext_sync(area='overlay')) is laid over the export; objects created only in the overlay are "
       "found there. `extension` loads into that extension. `check` (default) runs /CheckModules after the load: "
       "A LOAD THAT EXITS 0 DOES NOT MEAN THE CODE COMPILES, so success requires the check too, and findings come "
       "back as diagnostics. `update_db` adds the database update (/UpdateDBCfg) once everything succeeded. "
       "Audited.",
       {profile_param(), param("slug", ParamType::String, "name of the export under data/configs", std::nullopt),
        param("objects", ParamType::Array, "metadata objects to load, e.g. Документ.ЗаказКлиента", json(nullptr)),
        param("files", ParamType::Array, "dump-relative file paths to load as well", json(nullptr)),
        param("task_id", ParamType::String, "task whose overlay area is laid over the export", json(nullptr)),
        param("identity", ParamType::String, "owner of the task (as given to ext_sync)", json("default")),
        extension("load into this extension instead of the main configuration"),
        param("check", ParamType::Boolean, "run the module check after the load; success depends on it", json(true)),
        param("update_db", ParamType::Boolean, "apply the loaded configuration to the database (/UpdateDBCfg)",
              json(false)),
        source_platform_version_param(),
        execute_param(false,
                      "false (default) is a dry run that returns the exact commands for review; true runs them")},
       changing,
       true,
       [](const mcp::ToolArgs& a) {
         // Positional initialisation must follow the field order of LoadConfigSourceArgs; a
         // reordered field would silently swap arguments of the same type.
         return load_config_source({a.str("profile"), a.str("slug"), a.opt_strings("objects"),
                                    a.opt_strings("files"), a.opt_str("task_id"), a.str("identity"),
                                    a.opt_str("extension"), a.boolean("check"), a.boolean("update_db"),
                                    a.opt_str("platform_version"), a.boolean("execute")});
       }});
  decls.push_back(
      {"check_modules",
       "Compile-check the modules of a profile's configuration, or of one extension (designer /CheckModules). "
       "Read-only: runs at once. This is the one step that proves the code compiles — a load that exits 0 does "
       "not. Returns `passed` and the findings as diagnostics (object, line, col, message) with error_count. By "
       "default both the thin-client and the server context are checked (-ThinClient -Server), since server code "
       "runs in both; `contexts` names others, each a designer key such as -Server or -ExternalConnection.",
       {profile_param(), extension("check this extension instead of the main configuration"),
        param("contexts", ParamType::Array, "designer context keys; default -ThinClient and -Server", json(nullptr)),
        source_platform_version_param(), execute_param(true, "run the check; false returns the exact command line")},
       reading,
       true,
       [](const mcp::ToolArgs& a) {
         // Unlike the load, execute defaults to true here, so a check runs unless execute=false is
         // passed.
         return check_modules({a.str("profile"), a.opt_str("extension"), a.opt_strings("contexts"),
                               a.opt_str("platform_version"), a.boolean("execute")});
       }});
  return decls;
}

}  // namespace ondrel::tools
