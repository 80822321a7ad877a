// The task sandbox: per-identity, per-task directory trees under data/tasks that hold what agents
// upload (area `ext` for extension and external-processor sources, area `overlay` for files that
// replace or add to a configuration dump), the checks that keep every upload inside its area, the
// text normalisation the designer expects (UTF-8 with BOM, CR LF), atomic idempotent writes with
// SHA-1, listing, mirror-mode pruning, and the work tree = reference dump + overlay (hard links).
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondrel::core {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// File-name suffixes that count as text (compared case-insensitively).
inline constexpr std::array<std::string_view, 7> TEXT_SUFFIXES = {".md", ".os", ".bsl", ".mdo", ".txt", ".xml", ".json"};
inline constexpr std::string_view BOM = "\xEF\xBB\xBF";
inline constexpr std::size_t SLUG_MAX = 80;
inline constexpr std::size_t HASH_CHUNK = 1048576;

// A rejected path or an unusable payload; the message is written for the agent.
class SandboxError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The outcome of one file write.
struct WriteResult {
  std::string path;  // validated relative path, '/'-separated
  std::string sha1;  // of the bytes as stored
  std::uint64_t bytes = 0;
  std::vector<std::string> fixes;
  std::string action;  // "written" or "unchanged"
};

// One task's directory tree.
struct TaskDir {
  fs::path root;
  std::string identity;  // slug
  std::string task_id;   // slug

  fs::path ext() const { return root / "ext"; }
  fs::path overlay() const { return root / "overlay"; }
  fs::path work() const { return root / "_work"; }
  fs::path logs() const { return root / "_logs"; }
  // `ext` or `overlay`; SandboxError "unknown area '<name>' (expected 'ext' or 'overlay')".
  fs::path area(const std::string& name) const;
  // identity, task_id, root, ext, overlay (paths as strings).
  json as_dict() const;
};

// The suffix of a path's last component from its last dot on ("" when none), as written.
std::string file_suffix(const fs::path& path);
// Whether the suffix (any letter case) is one of TEXT_SUFFIXES.
bool is_text_suffix(std::string_view suffix);

// One safe path component from an untrusted string; `fallback` when nothing is left.
std::string slug(const std::optional<std::string>& value, const std::string& fallback = "default");

// The validated relative path; SandboxError for empty, absolute/rooted/UNC, drive-qualified,
// '..'-bearing or empty-after-cleanup paths.
fs::path safe_relpath(const std::string& raw);

// Whether `candidate` (symbolic links followed; missing tails resolved lexically) lies at or
// below `root`. False on any operating-system error.
bool inside(const fs::path& root, const fs::path& candidate);

// SHA-1 as 40 lower-case hex digits; the file version streams it in HASH_CHUNK pieces.
std::string sha1_bytes(std::string_view data);
std::string sha1_file(const fs::path& path);

// Bytes to store and the fixes applied (decoding, line endings, BOM, in that order).
std::pair<std::string, std::vector<std::string>> normalise_text(std::string_view data, std::string_view suffix);

// <tasks_root>/<slug(identity,"anonymous")>/<slug(task_id,"task")>; `create` makes ext, overlay
// and _logs (never _work).
TaskDir task_dir(const fs::path& tasks_root, const std::string& identity, const std::string& task_id,
                 bool create = false);

// Validates `rel`, decodes the content, normalises text files, and writes through a `.part`
// sibling and an atomic rename unless the stored bytes already match. SandboxError on refusal.
WriteResult write_file(const fs::path& area, const std::string& rel, const std::optional<std::string>& text,
                       const std::optional<std::string>& content_b64, bool normalise = true);

// write_file for many files of one area: the area's canonical path is resolved once, when the
// writer is made, so an upload of hundreds of files walks only their relative parts.
class AreaWriter {
 public:
  explicit AreaWriter(fs::path area);
  WriteResult write(const std::string& rel, const std::optional<std::string>& text,
                    const std::optional<std::string>& content_b64, bool normalise = true) const;

 private:
  fs::path area_;
  std::optional<std::string> root_;
};

// Every regular file below `area` in path order: {path, sha1, bytes}. Empty when not a directory.
json list_files(const fs::path& area);

// Deletes every file below `area` whose relative path is not in `keep`, and every directory left
// empty; returns the deleted paths in deletion (reverse path) order.
std::vector<std::string> prune(const fs::path& area, const std::set<std::string>& keep);

// Rebuilds `work` as the reference (hard links, copy fallback) with the overlay's files copied on
// top; the reference is never modified. {work_dir, reference_files, linked, copied, replaced, added}.
json materialise(const fs::path& reference, const fs::path& overlay, const fs::path& work);

// Path order: component by component, each by code point.
bool path_less(const std::string& a, const std::string& b);

}  // namespace ondrel::core
