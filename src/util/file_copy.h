// Copying one file the way an operator expects a backup copy to look: same content, permission
// bits and access/modification times, put in place whole (a temporary sibling renamed), so a
// failed copy never leaves a truncated file under the target name.
#pragma once
#include <cstdint>
#include <filesystem>

namespace ondrel::util {

// Copies `from` to `to` and returns the size of the copy. With replace, an existing `to` is
// replaced; without it, the copy is refused with EEXIST when `to` exists at the moment it is put
// in place. Throws std::filesystem::filesystem_error; the temporary is removed on failure.
std::uintmax_t copy_file_with_times(const std::filesystem::path& from, const std::filesystem::path& to,
                                    bool replace);

}  // namespace ondrel::util
