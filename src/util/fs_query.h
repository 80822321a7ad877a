// Questions about the file system that never throw: an error (no permission, a name too long)
// answers "no", which is what every caller of these wants before it decides what to report.
#pragma once
#include <filesystem>

namespace ondrel::util {

bool is_file(const std::filesystem::path& path);  // a regular file (links followed)
bool is_dir(const std::filesystem::path& path);   // a directory (links followed)
bool exists(const std::filesystem::path& path);
// A directory holding at least one entry of any kind.
bool has_entries(const std::filesystem::path& dir);

}  // namespace ondrel::util
