/*
 * Thin wrappers over std::filesystem queries that pass an error_code, so a failing query returns
 * false instead of throwing.
 */
#include "util/fs_query.h"

#include <system_error>

namespace ondrel::util {

namespace fs = std::filesystem;

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool has_entries(const fs::path& dir) {
  std::error_code ec;
  // An iterator that fails to open equals the end iterator, so an unreadable directory counts as
  // having no entries.
  return is_dir(dir) && fs::directory_iterator(dir, ec) != fs::directory_iterator();
}

}  // namespace ondrel::util
