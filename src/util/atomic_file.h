// Whole-file replacement: the new content goes to a temporary sibling, reaches the disk, and is
// renamed over the target in one step, so readers see the old file or the new one, never a mix.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace ondrel::util {

// Writes data to tmp (default: "<target>.tmp" beside it), flushes it to disk, gives it `mode`
// when set (a failure to set it is ignored), renames it over target and flushes the directory.
// Throws std::filesystem::filesystem_error; on failure the target is untouched and tmp removed.
void write_file_atomic(const std::filesystem::path& target, std::string_view data,
                       std::optional<std::filesystem::perms> mode = std::nullopt,
                       const std::filesystem::path& tmp = {});

}  // namespace ondrel::util
