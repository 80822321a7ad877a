/*
 * Keeps the exports and help files that other servers of the stack read. The two config-source
 * tools resolve a profile and platform, run a designer dump into data/configs/<slug> and audit the
 * call, and the first may also record the export in the onec configs file. The update tool needs a
 * directory made by the first. list_config_sources reads that file back and checks each path on
 * disk. provision_syntax_docs copies one or all .hbk help files of an installed build into the hbk
 * directory, and provision_tool_decls maps the tool arguments onto these functions.
 */
#include "tools/provision_tools.h"

#include <algorithm>
#include <system_error>

#include "core/service_configs.h"
#include "util/file_copy.h"
#include "util/quoted.h"
#include "util/yaml_output.h"
#include "util/strings.h"

namespace ondrel::tools {
namespace {

using util::lower_ascii;

// Attached to every provision_syntax_docs result, because staging the files does not build the
// index.
const char* const HBK_NOTE =
    "The help files are staged; building the syntax server's index from them is a separate lifecycle step "
    "(configure_mcp_server / install of the syntax server).";

// The slug falls back to the profile, and either one is slugified. With no slug and profile
// "Prod", the export directory is named after slugify("Prod"), the same directory a later call
// with that profile and no slug uses.
std::string source_slug(const std::optional<std::string>& slug, const std::string& profile) {
  return slugify(non_empty(slug).value_or(profile));
}

json nullable(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// profile, slug, config_dir, then the command's mapping.
json export_result(const std::string& profile, const std::string& slug, const fs::path& dir,
                   const core::CommandResult& result) {
  json head = json::object();
  head["profile"] = profile;
  head["slug"] = slug;
  head["config_dir"] = dir.string();
  return with_command(std::move(head), result);
}

// A dry run has executed false, so it never counts as success and never registers the export.
bool succeeded(const core::CommandResult& result) { return result.executed && result.success.value_or(false); }

// A dry run is audited ok. An executed command is ok only when success is true, so a missing
// success value is audited as error.
std::string audit_status(const core::CommandResult& result) {
  return !result.executed || result.success.value_or(false) ? "ok" : "error";
}

std::string format_error() { return "fmt must be " + util::quoted("Hierarchical") + " or " + util::quoted("Plain"); }

}  // namespace

std::string prepare_config_source(const PrepareConfigSourceArgs& args) {
  try {
    auto ctx = resolve(args.profile, args.platform_version);
    // The format is checked after resolve, so a bad profile is reported before a bad fmt.
    if (args.fmt != "Hierarchical" && args.fmt != "Plain") return util::error(format_error());
    const std::string slug = source_slug(args.slug, args.profile);
    const fs::path dir = ctx.rt.layout.config_source_dir(slug);
    // The directory is made only when executing, so a dry run creates nothing on disk.
    if (args.execute) fs::create_directories(dir);

    const auto extension = non_empty(args.extension);
    std::vector<std::string> batch{"/DumpConfigToFiles", dir.string(), "-Format", args.fmt};
    if (extension) batch.insert(batch.end(), {"-Extension", *extension});
    // The export directory is passed as the command's artifact alongside the batch and the
    // per-call log path.
    const core::CommandResult result =
        core::run_designer(ctx.platform, ctx.profile, batch, log_path(ctx.rt, "prepare_config_source"),
                           CONFIG_DUMP_TIMEOUT, args.execute, dir.string());

    json registered = nullptr;
    // Registration needs both a successful executed dump and register_source, so a failed dump or
    // a dry run leaves the configs file untouched.
    if (succeeded(result) && args.register_source) {
      const fs::path file = ctx.rt.layout.onec_configs_yaml();
      const json upsert = core::upsert_onec_config(file, slug, dir.string());
      registered = json{{"action", upsert.at("action")}, {"config_file", file.string()}};
    }
    // The audit records the extension as null when none was given. The detail is dry-run only when
    // nothing ran.
    ctx.rt.audit.record("prepare_config_source",
                        {{"profile", args.profile}, {"slug", slug}, {"extension", nullable(extension)},
                         {"execute", args.execute}},
                        audit_status(result), result.executed ? "" : "dry-run");

    json body = export_result(args.profile, slug, dir, result);
    // The registered key appears only when the upsert ran.
    if (!registered.is_null()) body["registered"] = registered;
    return util::ok(body);
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
}

std::string update_config_source(const UpdateConfigSourceArgs& args) {
  try {
    auto ctx = resolve(args.profile, args.platform_version);
    const std::string slug = source_slug(args.slug, args.profile);
    const fs::path dir = ctx.rt.layout.config_source_dir(slug);
    std::error_code ec;
    // The check runs even for a dry run, so update_config_source without an earlier export is
    // refused before any command is built. A failing status check (ec set) also counts as no
    // directory.
    if (!fs::is_directory(dir, ec)) {
      return util::error("no existing export for slug " + util::quoted(slug) + " at " + dir.string() +
                         " — run prepare_config_source first");
    }
    std::vector<std::string> batch{"/DumpConfigToFiles", dir.string(), "-update"};
    // The force and extension flags follow -update in the batch.
    if (args.force) batch.emplace_back("-force");
    if (const auto extension = non_empty(args.extension)) batch.insert(batch.end(), {"-Extension", *extension});
    const core::CommandResult result =
        core::run_designer(ctx.platform, ctx.profile, batch, log_path(ctx.rt, "update_config_source"),
                           CONFIG_DUMP_TIMEOUT, args.execute, dir.string());
    // Unlike prepare_config_source, this audit line does not carry the extension.
    ctx.rt.audit.record("update_config_source",
                        {{"profile", args.profile}, {"slug", slug}, {"execute", args.execute}},
                        audit_status(result), result.executed ? "" : "dry-run");
    return util::ok(export_result(args.profile, slug, dir, result));
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
}

// Read-only: nothing is audited and the configs file is not changed.
std::string list_config_sources() {
  const core::Runtime& rt = core::get_runtime();
  const fs::path file = rt.layout.onec_configs_yaml();
  json configs = core::list_onec_configs(file);
  for (auto& item : configs) {
    const auto path = item.find("path");
    std::error_code ec;
    // exists is false when the entry has no path, or when the path is not a string, is empty, is
    // not a directory, or cannot be checked.
    item["exists"] = path != item.end() && path->is_string() && !path->get_ref<const std::string&>().empty() &&
                     fs::is_directory(path->get_ref<const std::string&>(), ec);
  }
  json body = json::object();
  body["count"] = configs.size();
  body["config_file"] = file.string();
  body["configs"] = configs;
  return util::ok(body);
}

fs::path pick_primary_hbk(const std::vector<fs::path>& files) {
  // The order of _PRIMARY_HBK decides precedence, not the order of the files. Names are compared
  // lowercased, so a file named with capitals still matches.
  for (const auto name : _PRIMARY_HBK) {
    for (const auto& file : files) {
      if (lower_ascii(file.filename().string()) == name) return file;
    }
  }
  // find_hbk lists in name order, so the first of equally large files wins.
  const fs::path* largest = &files.front();
  std::uintmax_t largest_size = fs::file_size(*largest);
  for (const auto& file : files) {
    const std::uintmax_t size = fs::file_size(file);
    // The strict comparison keeps the earlier file on a tie. With sizes 5, 9 and 9, the first file
    // of size 9 is chosen.
    if (size > largest_size) {
      largest = &file;
      largest_size = size;
    }
  }
  return *largest;
}

std::string provision_syntax_docs(const ProvisionSyntaxDocsArgs& args) {
  core::Runtime& rt = core::get_runtime();
  const fs::path hbk_dir = rt.layout.hbk_dir();
  // The staging directory is created before any argument is checked, so even a refused call leaves
  // it in place.
  fs::create_directories(hbk_dir);

  std::vector<fs::path> chosen;
  // An explicit hbk_path bypasses platform selection, and platform_version and select are then
  // ignored.
  if (const auto hbk_path = non_empty(args.hbk_path)) {
    std::error_code ec;
    if (!fs::is_regular_file(*hbk_path, ec)) return util::error("hbk file not found: " + *hbk_path);
    chosen.emplace_back(*hbk_path);
  } else {
    const auto platform = core::select_platform(non_empty(args.platform_version));
    if (!platform) return util::error("no installed 1C platform found to take .hbk from");
    const std::vector<fs::path> files = core::find_hbk(platform->bin_dir);
    if (files.empty()) {
      return util::error("no .hbk files found in " + platform->bin_dir.string() + "; pass hbk_path explicitly");
    }
    // Any select value other than "all" picks the single primary file.
    if (args.select == "all") {
      chosen = files;
    } else {
      chosen.push_back(pick_primary_hbk(files));
    }
  }

  json staged = json::array();
  for (const auto& from : chosen) {
    const fs::path to = hbk_dir / from.filename();
    // The size reported for each staged file is the value returned by the copy.
    const std::uintmax_t size = util::copy_file_with_times(from, to, true);
    staged.push_back(json{{"name", from.filename().string()}, {"from", from.string()}, {"to", to.string()},
                          {"size", size}});
  }
  // Only the number of staged files is audited, not their names or paths.
  rt.audit.record("provision_syntax_docs", {{"count", staged.size()}}, "ok");
  json body = json::object();
  body["hbk_dir"] = hbk_dir.string();
  body["count"] = staged.size();
  body["staged"] = staged;
  body["note"] = HBK_NOTE;
  return util::ok(body);
}

std::vector<mcp::ToolDecl> provision_tool_decls() {
  using mcp::ParamType;
  using mcp::param;
  // These parameters are shared between the two config-source tools, so both present the same
  // names, defaults and descriptions.
  const auto profile = profile_param("credential profile name (see list_profiles); its secrets stay on the host");
  const auto slug = param("slug", ParamType::String,
                          "name of the export under data/configs (made file-system safe); default: the profile name",
                          json(nullptr));
  const auto extension =
      param("extension", ParamType::String, "work on this extension instead of the main configuration", json(nullptr));
  const auto platform_version = platform_version_param();
  // The dump tools default to running at once; execute=false returns only the command line.
  const auto execute = execute_param(true, "run the dump (default); false only returns the exact command line");
  const mcp::Annotations reading{.read_only = true, .destructive = false, .idempotent = true};

  std::vector<mcp::ToolDecl> decls;
  decls.push_back(
      {"prepare_config_source",
       "Make the XML export of a profile's configuration that the `onec` server reads (designer "
       "/DumpConfigToFiles into data/configs/<slug> under the stack root) and register it in "
       "etc/onec.configs.yaml. Read-only for the infobase; runs at once. The slug falls back to the profile name; "
       "`extension` exports that one extension instead of the configuration (without a slug it lands in the same "
       "directory as the profile's configuration export); `fmt` chooses Hierarchical (default; keeps the "
       "incremental bookkeeping update_config_source needs) or Plain; register=false skips the registration; "
       "execute=false only shows the command. A failed dump is reported with success: false and its log, and "
       "registers nothing. Audited.",
       {profile, slug, extension,
        param("fmt", ParamType::String, "export format: Hierarchical or Plain", json("Hierarchical")),
        param("register", ParamType::Boolean, "register the export for the onec server", json(true)),
        platform_version, execute},
       reading,
       true,
       [](const mcp::ToolArgs& a) {
         return prepare_config_source({a.str("profile"), a.opt_str("slug"), a.opt_str("extension"), a.str("fmt"),
                                       a.boolean("register"), a.opt_str("platform_version"), a.boolean("execute")});
       }});
  decls.push_back(
      {"update_config_source",
       "Refresh an existing export in data/configs/<slug> incrementally (designer /DumpConfigToFiles -update): only "
       "the objects changed since the last dump are written again, so the dump matches the infobase before a "
       "partial load. force=true falls back to a full dump when the export's format version differs. Needs an "
       "export made by prepare_config_source; the registration is left as it is. execute=false only shows the "
       "command. Audited.",
       {profile, slug, extension,
        param("force", ParamType::Boolean, "full dump when the export format version differs (-force)", json(false)),
        platform_version, execute},
       reading,
       true,
       [](const mcp::ToolArgs& a) {
         return update_config_source({a.str("profile"), a.opt_str("slug"), a.opt_str("extension"),
                                      a.boolean("force"), a.opt_str("platform_version"), a.boolean("execute")});
       }});
  decls.push_back({"list_config_sources",
                   "List the configuration exports registered for the `onec` server in etc/onec.configs.yaml: each "
                   "entry's name and path, and whether that directory exists now.",
                   {},
                   reading,
                   false,
                   [](const mcp::ToolArgs&) { return list_config_sources(); }});
  // Not read-only because it writes into the hbk directory, but idempotent because a repeated call
  // copies the same files again.
  decls.push_back(
      {"provision_syntax_docs",
       "Put a 1C platform help file (.hbk) into data/hbk under the stack root for the `syntax` server: the file "
       "named by hbk_path, or else the primary help file (shcntx_ru.hbk, shlang_ru.hbk, 1cv8.hbk, else the "
       "largest) of the chosen build — by default the newest installed — or with select=\"all\" every help file of "
       "that build. Files are copied with their times, replacing a staged file of the same name. Building the "
       "syntax index is a later lifecycle step. Audited.",
       {platform_version_param("build version prefix; default: the newest build"),
        param("hbk_path", ParamType::String, "path of one .hbk file to stage", json(nullptr)),
        param("select", ParamType::String, "primary (default) or all", json("primary"))},
       mcp::Annotations{.read_only = false, .destructive = false, .idempotent = true},
       true,
       [](const mcp::ToolArgs& a) {
         // select defaults to "primary" in its declaration, so an omitted select stages one file.
         return provision_syntax_docs({a.opt_str("platform_version"), a.opt_str("hbk_path"), a.str("select")});
       }});
  return decls;
}

}  // namespace ondrel::tools
