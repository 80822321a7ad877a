/*
 * Deploy tools that move extension sources through a per-task sandbox. `ext_sync` writes uploaded
 * files into a task area, and `ext_pull` and `list_tasks` read the sandbox back. `ext_verify`
 * loads the extension into a scratch copy of a file infobase and runs the designer's module check;
 * `ext_publish` loads it into the target base. The two gate tools share state only through the
 * runtime's audit log: `ext_verify` records its outcome keyed by identity, task_id and extension,
 * and `ext_publish` reads it back through `_last_verify_passed`. `deploy_tool_decls` binds each
 * tool to its parameters and turns raw arguments into the argument structs.
 */
#include "tools/deploy_tools.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "core/onec_cli.h"
#include "core/onec_diag.h"
#include "tools/clone_tools.h"
#include "util/quoted.h"
#include "util/text_decode.h"
#include "util/yaml_output.h"
#include "util/fs_query.h"
#include "util/strings.h"

namespace ondrel::tools {
namespace {

using util::is_dir;
using util::is_file;
using util::join;
using util::lower_ascii;

// Added to a file's record by `file_record` when the sha1 the caller sent does not match the
// stored file's sha1.
const char* const SHA1_NOTE = "sha1 differs — the stored file was normalised or altered in transit";
const char* const PUBLISH_NOTE = "Publishing does not re-check the code; ext_verify does that.";
const char* const NOT_FILE_BASE =
    "ext_verify makes a scratch copy of a file infobase; for a client-server base make one with prepare_test_copy "
    "and then use ext_publish against that copy's profile.";
// The two `reason` texts `verify_in` reports once the module check has actually run, chosen by its
// outcome.
const char* const REASON_PASSED = "CheckModules: синтаксических ошибок не обнаружено";
const char* const REASON_FAILED = "CheckModules нашёл ошибки";
const char* const CONFIGURATION_XML = "Configuration.xml";

// Code points of everything the call carries; text and content_b64 alike.
std::size_t payload_size(const std::vector<FileEntry>& files) {
  std::size_t total = 0;
  for (const auto& entry : files) {
    // Both fields of an entry count when both are present. A 3-character text with 4 characters of
    // base64 adds 7.
    if (entry.text) total += util::count_code_points(*entry.text);
    if (entry.content_b64) total += util::count_code_points(*entry.content_b64);
  }
  return total;
}

json file_record(const core::WriteResult& written, const FileEntry& entry) {
  json record = json::object();
  record["path"] = written.path;
  record["sha1"] = written.sha1;
  record["bytes"] = written.bytes;
  record["action"] = written.action;
  // `fixed` appears only when the writer reported changes it made to the file.
  if (!written.fixes.empty()) record["fixed"] = written.fixes;
  // The claimed sha1 is compared case-insensitively, so a matching upper-case hex digest adds no
  // note. A missing or empty claim is not compared at all.
  if (entry.sha1 && !entry.sha1->empty() && lower_ascii(*entry.sha1) != lower_ascii(written.sha1)) {
    record["sha1_claimed"] = *entry.sha1;
    record["note"] = SHA1_NOTE;
  }
  return record;
}

// A stored text file as the agent would write it: UTF-8 without the BOM, LF line ends.
json read_back(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // The errno message is read right after the failed open, before any other call can change errno.
  if (!in) return json{{"error", "cannot read the file: " + std::error_code(errno, std::generic_category()).message()}};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return json{{"error", "cannot read the file"}};
  // Strict UTF-8 decoding with a BOM allowed. On failure an `error` key takes the place of `text`,
  // and `ext_pull` merges it into that file's record.
  const auto text = util::decode_strict(bytes.str(), util::Encoding::utf8_sig);
  if (!text) return json{{"error", "not valid UTF-8 text; read it with include_text=false and its sha1 only"}};
  return json{{"text", util::normalize_newlines(*text)}};
}

// Regular files at any depth below dir; 0 when it is not a directory.
std::size_t count_files(const fs::path& dir) {
  if (!is_dir(dir)) return 0;
  std::size_t count = 0;
  std::error_code ec;
  // The walk stops at the first iteration error and returns the count reached so far rather than
  // failing.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Symbolic links are not files of the task, as in the area's listing.
    if (it->symlink_status(type_ec).type() == fs::file_type::regular) ++count;
  }
  return count;
}

// Subdirectories of dir, by name in path order.
std::vector<fs::path> subdirectories(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A listing error ends the loop. An entry whose type cannot be read reports false through
  // `type_ec` and is skipped.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) out.push_back(it->path());
  }
  // Sorting by file name with `core::path_less` makes the order of `list_tasks` output independent
  // of directory order.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return core::path_less(a.filename().string(), b.filename().string());
  });
  return out;
}

// Returns "" for a missing or non-string field. A profile without `kind` therefore fails the
// file-base test in `ext_verify`.
std::string field(const json& profile, const std::string& name) {
  const auto it = profile.find(name);
  return it != profile.end() && it->is_string() ? it->get<std::string>() : std::string();
}

OperationContext resolve_with(const ProfileResolver& resolver, const std::string& profile,
                              const std::optional<std::string>& version) {
  // An empty resolver falls back to `resolve` with its default capability; a given resolver
  // replaces it entirely.
  return resolver ? resolver(profile, version) : resolve(profile, version);
}

fs::path gate_log(const core::TaskDir& task, const std::string& kind) {
  // Gate logs go under the task's own logs directory, named by step kind and second, so the load
  // and check logs of one run stay apart.
  return task.logs() / (kind + "-" + timestamp() + ".log");
}

json task_args(const core::TaskDir& task, const std::string& profile, const std::string& extension,
               const std::string& platform) {
  // These keys are what `_last_verify_passed` matches later; `identity`, `task_id` and `extension`
  // must stay in the audit args for publishing to find a verify.
  return json{{"identity", task.identity},
              {"task_id", task.task_id},
              {"profile", profile},
              {"extension", extension},
              {"platform", platform}};
}

// The scratch copy for this run: a fresh clone of the source base, or the previous copy.
json scratch_step(OperationContext& ctx, const ExtVerifyArgs& args, const fs::path& scratch) {
  const fs::path base = scratch / _BASE_FILE;
  // Reuse happens only when `fresh` is false and the base file exists. With fresh=false and no
  // base yet, a clone is made anyway.
  if (!args.fresh && is_file(base)) return json{{"reused", scratch.string()}};
  // The copy refuses to write over a base, so a fresh run clears the previous one first.
  if (args.execute && is_file(base)) fs::remove(base);
  // The execute flag goes on to the clone, so a dry run returns the planned copy instead of
  // copying.
  return clone_infobase_in(ctx, {args.profile, scratch.string(), "copy", args.platform_version, args.execute});
}

json verify_in(OperationContext& ctx, const core::TaskDir& task, const ExtVerifyArgs& args) {
  core::Runtime& rt = ctx.rt;
  const fs::path scratch = _scratch_dir(rt, args.profile, task.task_id);
  json steps = json::object();
  const json clone = scratch_step(ctx, args, scratch);
  // A failed copy stops the run before any designer call, with a top-level error result.
  if (clone.value("status", "") == "error") {
    return json{{"status", "error"}, {"error", "scratch copy failed: " + clone.value("error", "")}};
  }
  steps["scratch"] = clone;

  // The copy has the source's users, so every field but the target stays.
  json scratch_profile = ctx.profile;
  // Only the copy of the profile is pointed at the scratch base; `ctx.profile` still names the
  // source base.
  scratch_profile["kind"] = "file";
  scratch_profile["file"] = scratch.string();

  // The extension's sources are loaded from the task's ext area into the scratch base under the
  // given extension name.
  const core::CommandResult load = core::run_designer(
      ctx.platform, scratch_profile, {"/LoadConfigFromFiles", task.ext().string(), "-Extension", args.extension},
      gate_log(task, "load"), GATE_TIMEOUT, args.execute);
  steps["load"] = load.as_dict();
  json audit = task_args(task, args.profile, args.extension, ctx.platform.version);

  // Only an executed load that failed stops here. In a dry run, `executed` is false and the check
  // step is planned as well, so both commands appear in `steps`. This path reports status ok with
  // `passed` false, and it leaves the scratch copy in place.
  if (load.executed && !load.success.value_or(false)) {
    rt.audit.record("ext_verify", audit, "error", "load failed");
    json out = json::object();
    out["status"] = "ok";
    out["task"] = task.as_dict();
    out["profile"] = args.profile;
    out["platform"] = ctx.platform.version;
    out["extension"] = args.extension;
    out["passed"] = false;
    out["reason"] = "загрузка расширения не прошла (exit=" + std::to_string(load.returncode.value_or(-1)) +
                    ") — это ошибка в XML, а не в коде модулей";
    out["steps"] = steps;
    out["log"] = util::last_code_points(load.log, LOAD_LOG_TAIL);
    return out;
  }

  // `core::check_batch` supplies the designer arguments of the module check for this extension.
  const core::CommandResult check = core::run_designer(ctx.platform, scratch_profile, core::check_batch(args.extension),
                                                       gate_log(task, "check"), GATE_TIMEOUT, args.execute);
  steps["check_modules"] = check.as_dict();
  // `passed` and `reason` stay null in a dry run, and `diagnostics` stays empty.
  json passed = nullptr;
  json diagnostics = json::array();
  if (check.executed) {
    // A missing success value counts as a failed check.
    passed = check.success.value_or(false);
    for (const auto& finding : core::parse_diagnostics(check.log)) diagnostics.push_back(finding.as_dict());
  }
  // The scratch base is removed only after a real check and only when keep_scratch is false.
  // Removal errors are ignored.
  if (check.executed && !args.keep_scratch) {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    steps["scratch_removed"] = true;
  }

  // `passed` is read as bool only when the check ran, where it was set to a bool; a dry run counts
  // as ok.
  const bool ok = !check.executed || passed.get<bool>();
  audit["execute"] = args.execute;
  // `_last_verify_passed` later demands both status ok and execute true, so a dry-run entry never
  // clears `ext_publish`.
  rt.audit.record("ext_verify", audit, ok ? "ok" : "error", args.execute ? "" : "dry-run");

  json out = json::object();
  out["status"] = "ok";
  out["task"] = task.as_dict();
  out["profile"] = args.profile;
  out["platform"] = ctx.platform.version;
  out["extension"] = args.extension;
  out["executed"] = check.executed;
  out["passed"] = passed;
  out["reason"] = passed.is_null() ? json(nullptr) : json(passed.get<bool>() ? REASON_PASSED : REASON_FAILED);
  out["scratch"] = scratch.string();
  // The count is taken before `diagnostics` is moved into the result.
  const std::size_t error_count = diagnostics.size();
  out["diagnostics"] = std::move(diagnostics);
  out["error_count"] = error_count;
  out["steps"] = std::move(steps);
  return out;
}

}  // namespace

core::TaskDir _task(const core::Runtime& rt, const std::string& identity, const std::string& task_id, bool create) {
  // `ext_sync` passes create=true; the read and gate tools use the declared default.
  return core::task_dir(rt.layout.tasks_dir(), identity, task_id, create);
}

fs::path _scratch_dir(const core::Runtime& rt, const std::string& profile, const std::string& task_id) {
  // The directory name is the slugified profile, a '-', and the slugged task id; profile "Main
  // Base" gives a name starting "main-base-".
  return rt.layout.backups_dir() / "scratch" / (slugify(profile) + "-" + core::slug(task_id));
}

bool _last_verify_passed(const core::Runtime& rt, const core::TaskDir& task, const std::string& extension) {
  // Only the last VERIFY_AUDIT_WINDOW audit entries are searched. A verify older than that window
  // counts as none, and the result is false.
  const std::vector<json> entries = rt.audit.tail(VERIFY_AUDIT_WINDOW);
  const auto matches = [](const json& args, const char* key, const std::string& expected) {
    const auto it = args.find(key);
    return it != args.end() && it->is_string() && it->get<std::string>() == expected;
  };
  // Entries are walked newest first, and the first one matching tool, task_id, identity and
  // extension decides alone. Malformed entries are skipped.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const json& entry = *it;
    if (!entry.is_object()) continue;
    const auto tool = entry.find("tool");
    if (tool == entry.end() || *tool != json("ext_verify")) continue;
    const auto args = entry.find("args");
    if (args == entry.end() || !args->is_object()) continue;
    if (!matches(*args, "task_id", task.task_id) || !matches(*args, "identity", task.identity) ||
        !matches(*args, "extension", extension)) {
      continue;
    }
    const auto status = entry.find("status");
    const bool ok = status != entry.end() && *status == json("ok");
    const auto execute = args->find("execute");
    // A missing `execute` counts as a real run. If the newest match is a dry run or failed, the
    // result is false even when an older verify passed.
    return ok && (execute == args->end() || *execute == json(true));
  }
  return false;
}

std::vector<FileEntry> file_entries(const json& files) {
  std::vector<FileEntry> out;
  // Null gives an empty list, and `ext_sync` then answers "no files given".
  if (files.is_null()) return out;
  if (!files.is_array()) throw ToolInputError("files must be a list of mappings");
  for (std::size_t i = 0; i < files.size(); ++i) {
    const json& item = files[i];
    if (!item.is_object()) throw ToolInputError("files[" + std::to_string(i) + "] must be a mapping");
    // A missing or null key yields none; any other non-string value is rejected, naming index and
    // key, e.g. "files[2].text must be a string".
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
      const auto it = item.find(key);
      if (it == item.end() || it->is_null()) return std::nullopt;
      if (!it->is_string()) {
        throw ToolInputError("files[" + std::to_string(i) + "]." + key + " must be a string");
      }
      return it->get<std::string>();
    };
    // A missing path becomes "", and the area writer decides whether to accept it.
    out.push_back({text_of("path").value_or(""), text_of("text"), text_of("content_b64"), text_of("sha1")});
  }
  return out;
}

std::string ext_sync(const ExtSyncArgs& args) {
  // Checked before the task directory is created, so an empty call leaves nothing on disk.
  if (args.files.empty()) return util::error("no files given");
  core::Runtime& rt = core::get_runtime();
  const core::TaskDir task = _task(rt, args.identity, args.task_id, true);
  fs::path area;
  try {
    // `task.area` throws SandboxError for an area it does not accept; that becomes an error
    // result.
    area = task.area(args.area);
  } catch (const core::SandboxError& e) {
    return util::error(e.what());
  }
  fs::create_directories(area);

  const std::size_t total = payload_size(args.files);
  // The size limit is checked before any write, so an oversized call stores nothing.
  if (total > MAX_PAYLOAD_BYTES) {
    return util::error("payload is " + std::to_string(total) + " bytes, over the " +
                       std::to_string(MAX_PAYLOAD_BYTES) +
                       "-byte limit for one call — send the files in several calls (the sandbox keeps what arrived)");
  }

  json records = json::array();
  std::vector<std::string> rejected;
  std::set<std::string> keep;
  const core::AreaWriter writer(area);
  for (const auto& entry : args.files) {
    try {
      // Each entry is written on its own. A SandboxError rejects that entry only, and the others
      // stay stored.
      const core::WriteResult written = writer.write(entry.path, entry.text, entry.content_b64, true);
      // `keep` holds every accepted path. In mirror mode the prune removes every other file of the
      // area, including an older copy at a rejected entry's path.
      keep.insert(written.path);
      records.push_back(file_record(written, entry));
    } catch (const core::SandboxError& e) {
      rejected.emplace_back(e.what());
    }
  }
  std::vector<std::string> removed;
  if (args.delete_missing) removed = core::prune(area, keep);

  rt.audit.record("ext_sync",
                  {{"identity", task.identity},
                   {"task_id", task.task_id},
                   {"area", args.area},
                   {"files", records.size()},
                   {"removed", removed.size()}},
                  rejected.empty() ? "ok" : "error", join(rejected, "; "));

  json body = json::object();
  body["task"] = task.as_dict();
  body["area"] = args.area;
  body["dir"] = area.string();
  body["accepted"] = records.size();
  body["files"] = std::move(records);
  // `removed` and `rejected` appear only when they are non-empty.
  if (!removed.empty()) body["removed"] = removed;
  if (!rejected.empty()) body["rejected"] = rejected;
  return util::ok(body);
}

std::string ext_pull(const ExtPullArgs& args) {
  const core::Runtime& rt = core::get_runtime();
  // A read must not create the task; a missing task or area gives the error below.
  const core::TaskDir task = _task(rt, args.identity, args.task_id);
  fs::path area;
  try {
    area = task.area(args.area);
  } catch (const core::SandboxError& e) {
    return util::error(e.what());
  }
  if (!is_dir(area)) {
    return util::error("task " + task.identity + "/" + task.task_id + " has no " + args.area + " area yet");
  }
  json files = core::list_files(area);
  if (args.include_text) {
    for (auto& file : files) {
      const std::string rel = file.at("path").get<std::string>();
      // Only files with a text suffix are read back. Their `text` or `error` key is merged into
      // the listing record, and other files keep path and hash only.
      if (!core::is_text_suffix(core::file_suffix(rel))) continue;
      const json content = read_back(area / rel);
      for (const auto& [key, value] : content.items()) file[key] = value;
    }
  }
  json body = json::object();
  body["task"] = task.as_dict();
  body["area"] = args.area;
  body["dir"] = area.string();
  body["count"] = files.size();
  body["files"] = std::move(files);
  return util::ok(body);
}

std::string list_tasks(const ListTasksArgs& args) {
  const core::Runtime& rt = core::get_runtime();
  const fs::path root = rt.layout.tasks_dir();
  json tasks = json::array();
  // Without a tasks directory the answer is an empty list, not an error.
  if (!is_dir(root)) return util::ok(json{{"count", 0}, {"tasks", tasks}});

  std::vector<fs::path> identities;
  if (!args.identity.empty()) {
    // A given identity is slugified with "anonymous" as the fallback name. Its directory's
    // existence is checked only in the loop.
    identities.push_back(root / core::slug(args.identity, "anonymous"));
  } else {
    identities = subdirectories(root);
  }
  for (const auto& identity : identities) {
    if (!is_dir(identity)) continue;
    for (const auto& task : subdirectories(identity)) {
      // Counts are of regular files; an area that does not exist counts 0.
      tasks.push_back(json{{"identity", identity.filename().string()},
                           {"task_id", task.filename().string()},
                           {"ext_files", count_files(task / "ext")},
                           {"overlay_files", count_files(task / "overlay")}});
    }
  }
  json body = json::object();
  body["count"] = tasks.size();
  body["tasks_dir"] = root.string();
  body["tasks"] = std::move(tasks);
  return util::ok(body);
}

std::string ext_verify(const ExtVerifyArgs& args, const ProfileResolver& resolver) {
  const core::TaskDir task = _task(core::get_runtime(), args.identity, args.task_id);
  // The sources are checked before the profile is resolved, so a missing Configuration.xml never
  // touches the secret store.
  if (!is_file(task.ext() / CONFIGURATION_XML)) {
    return util::error("no Configuration.xml in " + task.ext().string() +
                       " — the extension is not assembled. Send its sources with ext_sync first.");
  }
  std::optional<OperationContext> ctx;
  try {
    ctx.emplace(resolve_with(resolver, args.profile, args.platform_version));
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
  // Only file infobases can be copied; a profile whose `kind` is missing or not "file" is refused.
  if (field(ctx->profile, "kind") != "file") return util::error(NOT_FILE_BASE);
  return util::make_result(verify_in(*ctx, task, args));
}

std::string ext_publish(const ExtPublishArgs& args, const ProfileResolver& resolver) {
  const core::TaskDir task = _task(core::get_runtime(), args.identity, args.task_id);
  if (!is_file(task.ext() / CONFIGURATION_XML)) {
    return util::error("no Configuration.xml in " + task.ext().string() + " — nothing to publish");
  }
  // This gate runs before the profile is resolved. require_verified=false skips it entirely.
  if (args.require_verified && !_last_verify_passed(core::get_runtime(), task, args.extension)) {
    return util::error("task " + task.identity + "/" + task.task_id + " has no passing ext_verify for extension " +
                       util::quoted(args.extension) +
                       " — run ext_verify first, or pass require_verified=false if you are deliberately publishing "
                       "unchecked sources");
  }
  std::optional<OperationContext> ctx;
  try {
    ctx.emplace(resolve_with(resolver, args.profile, args.platform_version));
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
  std::vector<std::string> batch{"/LoadConfigFromFiles", task.ext().string(), "-Extension", args.extension};
  // /UpdateDBCfg goes into the same batch, so the load and the database update run in one designer
  // call.
  if (args.update_db) batch.insert(batch.end(), {"/UpdateDBCfg", "-Extension", args.extension});
  // Unlike `ext_verify`, this runs against the target profile's base itself, and its log goes to
  // the runtime's logs directory.
  const core::CommandResult result = core::run_designer(ctx->platform, ctx->profile, batch,
                                                        log_path(ctx->rt, "ext_publish"), GATE_TIMEOUT, args.execute);
  json audit = task_args(task, args.profile, args.extension, ctx->platform.version);
  audit["execute"] = args.execute;
  // A dry run is audited as ok with the note "dry-run".
  const bool ok = !result.executed || result.success.value_or(false);
  ctx->rt.audit.record("ext_publish", audit, ok ? "ok" : "error", result.executed ? "" : "dry-run");

  json head = json::object();
  head["status"] = "ok";
  head["task"] = task.as_dict();
  head["profile"] = args.profile;
  head["platform"] = ctx->platform.version;
  head["extension"] = args.extension;
  head["source_dir"] = task.ext().string();
  head["note"] = PUBLISH_NOTE;
  // The command's keys follow the head keys and replace any head key of the same name.
  return util::make_result(with_command(std::move(head), result));
}

std::vector<mcp::ToolDecl> deploy_tool_decls() {
  using mcp::ParamType;
  using mcp::param;
  // These declarations are reused by several tools so that the shared parameters read and default
  // the same everywhere.
  const auto task_id = param("task_id", ParamType::String,
                             "the unit of work; names the task's sandbox directory (slugified)", std::nullopt);
  const auto identity = param("identity", ParamType::String,
                              "who owns the task (an agent or tenant); slugified, confined to data/tasks/",
                              json("default"));
  const auto area = param("area", ParamType::String,
                          "ext (extension or external-processor sources) or overlay (replacement files for a "
                          "configuration dump)",
                          json("ext"));
  const auto extension = param("extension", ParamType::String, "name of the extension in the infobase", std::nullopt);
  const auto platform_version = platform_version_param();
  // `ext_verify` alone is marked neither read-only nor idempotent; the other four tools are marked
  // idempotent.
  const mcp::Annotations uploading{.read_only = false, .destructive = true, .idempotent = true};
  const mcp::Annotations reading{.read_only = true, .destructive = false, .idempotent = true};
  const mcp::Annotations verifying{.read_only = false, .destructive = false, .idempotent = false};
  const mcp::Annotations publishing{.read_only = false, .destructive = true, .idempotent = true};

  std::vector<mcp::ToolDecl> decls;
  decls.push_back(
      {"ext_sync",
       "Upload source files into this task's sandbox on this 1C host (data/tasks/<identity>/<task_id>/<area>), the "
       "first step of the deploy service: ext_sync, then ext_verify, then ext_publish. Each entry of `files` is "
       "{path, text | content_b64, sha1?}: text sources (XML, BSL and the like) go in `text`; every other file "
       "(8.2 .bin forms, pictures, templates) goes in `content_b64`. Text files are stored as the 1C designer needs "
       "them, UTF-8 with a byte-order mark and CRLF line ends; each file's record reports what was fixed (`fixed`). "
       "Every record returns the stored file's sha1 and whether it was written or unchanged, so later calls can "
       "resend only the files that changed; a `sha1` you send is compared and a difference is reported. Paths are "
       "relative to the area: absolute paths, drive letters and '..' are refused (a refused entry is listed under "
       "`rejected`, the others are stored). Areas: `ext` for an extension or external processor, `overlay` for "
       "files that replace or add to a configuration dump, loaded by load_config_source. `identity` is slugified "
       "and names the owner's directory, always under data/tasks/. delete_missing=true is mirror mode: files of "
       "the area that this call did not accept are deleted. At most 2097152 characters per call; split larger "
       "uploads. Audited.",
       {task_id,
        param("files", ParamType::Array, "the files: [{path, text | content_b64, sha1?}]", std::nullopt,
              ParamType::Object),
        area, identity,
        param("delete_missing", ParamType::Boolean,
              "mirror mode: delete the area's files that this call did not accept", json(false))},
       uploading,
       false,
       [](const mcp::ToolArgs& a) {
         std::vector<FileEntry> files;
         try {
           // A malformed `files` argument becomes an error result before `ext_sync` runs.
           files = file_entries(a.raw("files"));
         } catch (const ToolInputError& e) {
           return util::error(e.what());
         }
         // The arguments are given in the order of the fields of ExtSyncArgs; a change to that
         // struct's field order must be made here too.
         return ext_sync({a.str("task_id"), std::move(files), a.str("area"), a.str("identity"),
                          a.boolean("delete_missing")});
       }});
  decls.push_back(
      {"ext_pull",
       "List, and optionally read back, the files stored in a task's sandbox on this host: to confirm what the "
       "host holds, or to collect edits made on the host. Each file comes with its path, sha1 and size; with "
       "include_text=true the content of text files (XML, BSL, TXT, JSON, MD, OS, MDO) is returned as you would "
       "write it (no byte-order mark, LF line ends); other files are listed by name and hash only. Read-only.",
       {task_id, area, identity,
        param("include_text", ParamType::Boolean, "return the content of text files", json(false))},
       reading,
       false,
       [](const mcp::ToolArgs& a) {
         // The arguments follow the field order of ExtPullArgs.
         return ext_pull({a.str("task_id"), a.str("area"), a.str("identity"), a.boolean("include_text")});
       }});
  decls.push_back(
      {"list_tasks",
       "List the task sandboxes on this host, of every identity or of one: identity, task_id and the number of "
       "files in the ext and overlay areas. Read-only.",
       {param("identity", ParamType::String, "only this identity's tasks (slugified as ext_sync does); empty: all",
              json(""))},
       reading,
       false,
       [](const mcp::ToolArgs& a) { return list_tasks({a.str("identity")}); }});
  decls.push_back(
      {"ext_verify",
       "The gate before work is handed over: load the task's extension sources (sent with ext_sync) into a "
       "scratch copy of a file infobase and run the designer's /CheckModules on it. The `profile` base itself is "
       "only copied (its base file, never opened); the copy lives in data/backups/scratch/<profile>-<task>. A "
       "failed load means malformed XML; a failed check means module code that does not compile, and each "
       "finding comes with its object, line and column. `passed` is true only when the check exits with code 0 — "
       "a load that exits 0 proves nothing about the code. `extension` names the extension. fresh=false reuses "
       "the previous scratch copy for quicker repeat checks; keep_scratch=true leaves the copy in place for the "
       "next run and for inspection. A client-server profile is refused: make a copy with prepare_test_copy and "
       "publish to it. The outcome is audited and is what ext_publish checks.",
       {task_id, profile_param("credential profile of the file infobase to copy (see list_profiles)"), extension,
        identity,
        param("fresh", ParamType::Boolean, "make a new scratch copy (false: reuse the previous one)", json(true)),
        param("keep_scratch", ParamType::Boolean, "leave the scratch copy in place afterwards", json(true)),
        platform_version,
        execute_param(true, "run it (default); false returns the commands that would run without running them")},
       verifying,
       true,
       [](const mcp::ToolArgs& a) {
         // The arguments follow the field order of ExtVerifyArgs, with platform_version optional
         // and the rest required or defaulted above.
         return ext_verify({a.str("task_id"), a.str("profile"), a.str("extension"), a.str("identity"),
                            a.boolean("fresh"), a.boolean("keep_scratch"), a.opt_str("platform_version"),
                            a.boolean("execute")});
       }});
  decls.push_back(
      {"ext_publish",
       "Install a verified extension from a task's sandbox into a base — meant for a test copy made by "
       "prepare_test_copy — and apply it to the database: one designer call, /LoadConfigFromFiles <ext> "
       "-Extension <name>, then /UpdateDBCfg -Extension <name> when update_db is true. DESTRUCTIVE: defaults to a "
       "dry run that returns the exact command; execute=true runs it. require_verified=true (default) demands "
       "that the newest ext_verify of this task and extension passed; publishing does not re-check the code. "
       "Moving a change into a working base is that base's owner's decision. Audited.",
       {task_id, profile_param("credential profile of the target base (a test copy)"), extension, identity,
        param("update_db", ParamType::Boolean, "also apply the extension to the database (/UpdateDBCfg)", json(true)),
        param("require_verified", ParamType::Boolean, "refuse unless the task's last ext_verify passed", json(true)),
        platform_version,
        execute_param(false, "false (default) is a dry run that returns the exact command line; true runs it")},
       publishing,
       true,
       [](const mcp::ToolArgs& a) {
         // The arguments follow the field order of ExtPublishArgs; `execute` defaults to false
         // here, unlike `ext_verify`.
         return ext_publish({a.str("task_id"), a.str("profile"), a.str("extension"), a.str("identity"),
                             a.boolean("update_db"), a.boolean("require_verified"), a.opt_str("platform_version"),
                             a.boolean("execute")});
       }});
  return decls;
}

}  // namespace ondrel::tools
