// The deploy service for agent-written sources: ext_sync (files into a task's sandbox, text
// normalised), ext_pull and list_tasks (what the host holds), and the gate — ext_verify (load into
// a scratch copy of a file infobase and /CheckModules there) and ext_publish (load a verified
// extension into a test base). The audit log is the only record of a verification.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "core/sandbox.h"
#include "mcp/tool.h"
#include "tools/common.h"

namespace ondrel::tools {

// The limit on one ext_sync call, counted in code points of text plus content_b64.
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 2097152;
// Time limit of every designer run of the gate, in seconds.
inline constexpr int GATE_TIMEOUT = 3600;
// How many audit entries the publishing gate reads back.
inline constexpr std::size_t VERIFY_AUDIT_WINDOW = 500;
// How much of a failed load's log ext_verify returns, in characters.
inline constexpr std::size_t LOAD_LOG_TAIL = 4000;

// One element of ext_sync's `files`.
struct FileEntry {
  std::string path;
  std::optional<std::string> text = std::nullopt;
  std::optional<std::string> content_b64 = std::nullopt;
  std::optional<std::string> sha1 = std::nullopt;  // what the client computed, for a transit check
};

struct ExtSyncArgs {
  std::string task_id;
  std::vector<FileEntry> files;
  std::string area = "ext";
  std::string identity = "default";
  bool delete_missing = false;
};

struct ExtPullArgs {
  std::string task_id;
  std::string area = "ext";
  std::string identity = "default";
  bool include_text = false;
};

struct ListTasksArgs {
  std::string identity;  // empty: every identity
};

struct ExtVerifyArgs {
  std::string task_id;
  std::string profile;
  std::string extension;
  std::string identity = "default";
  bool fresh = true;
  bool keep_scratch = true;
  std::optional<std::string> platform_version = std::nullopt;
  bool execute = true;
};

struct ExtPublishArgs {
  std::string task_id;
  std::string profile;
  std::string extension;
  std::string identity = "default";
  bool update_db = true;
  bool require_verified = true;
  std::optional<std::string> platform_version = std::nullopt;
  bool execute = false;
};

// How the gate finds the profile and build; `resolve` unless a caller supplies its own.
using ProfileResolver =
    std::function<OperationContext(const std::string& profile, const std::optional<std::string>& version)>;

// Files of one call written into the area (rejections listed, the rest go on), optionally
// mirrored; audited. Over MAX_PAYLOAD_BYTES nothing is written. OS errors are thrown.
std::string ext_sync(const ExtSyncArgs& args);
// The area's files in path order, with their text read back (no BOM, LF) when asked. Read-only.
std::string ext_pull(const ExtPullArgs& args);
// Task summaries of every identity or of one. Read-only.
std::string list_tasks(const ListTasksArgs& args);
// Scratch copy (fresh or reused), load, module check; audited as the task's verification record.
// OneCError from the runner is thrown and leaves no audit entry.
std::string ext_verify(const ExtVerifyArgs& args, const ProfileResolver& resolver = {});
// One designer run: load the task's ext area as the extension (+ /UpdateDBCfg); refused without
// a passing verification unless require_verified is false. Dry run by default; audited.
std::string ext_publish(const ExtPublishArgs& args, const ProfileResolver& resolver = {});

// The task directory on the layout's tasks_dir (`create` makes ext, overlay and _logs).
core::TaskDir _task(const core::Runtime& rt, const std::string& identity, const std::string& task_id,
                    bool create = false);
// <backups_dir>/scratch/<slugify(profile)>-<slug(task_id)>.
std::filesystem::path _scratch_dir(const core::Runtime& rt, const std::string& profile, const std::string& task_id);
// Whether the newest matching ext_verify entry of the last 500 audit entries passed.
bool _last_verify_passed(const core::Runtime& rt, const core::TaskDir& task, const std::string& extension);

// ext_sync's `files` from the JSON an agent sent; ToolInputError for a non-mapping entry or a
// field that is neither a string nor null.
std::vector<FileEntry> file_entries(const json& files);

// The five tools in catalogue order: ext_sync, ext_pull, list_tasks (plain), ext_verify,
// ext_publish (slow).
std::vector<mcp::ToolDecl> deploy_tool_decls();

}  // namespace ondrel::tools
