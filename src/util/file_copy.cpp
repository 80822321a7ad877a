#include "util/file_copy.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ondrel::util {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& a, const fs::path& b, std::error_code ec) {
  throw fs::filesystem_error(what, a, b, ec);
}

fs::path temp_sibling(const fs::path& to) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = to;
#ifdef _WIN32
  tmp += ".part" + std::to_string(counter++);
#else
  tmp += "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".part";
#endif
  return tmp;
}

// Access and modification times of `from` onto `to` (modification time only where the standard
// library is all there is).
void copy_times(const fs::path& from, const fs::path& to) {
#ifndef _WIN32
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) fail("cannot read times", from, to, {errno, std::generic_category()});
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
    fail("cannot set times", from, to, {errno, std::generic_category()});
  }
#else
  fs::last_write_time(to, fs::last_write_time(from));
#endif
}

// Moves the finished temporary to its name; without replace an existing name is never overwritten.
void put_in_place(const fs::path& tmp, const fs::path& to, bool replace) {
  if (replace) {
    fs::rename(tmp, to);
    return;
  }
#ifndef _WIN32
  if (::link(tmp.c_str(), to.c_str()) == 0) {
    fs::remove(tmp);
    return;
  }
  const int err = errno;
  if (err == EEXIST) fail("cannot copy file", tmp, to, {EEXIST, std::generic_category()});
  // A file system without hard links: fall back to a checked rename.
#endif
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) fail("cannot copy file", tmp, to, {EEXIST, std::generic_category()});
  fs::rename(tmp, to);
}

}  // namespace

std::uintmax_t copy_file_with_times(const fs::path& from, const fs::path& to, bool replace) {
  if (!replace) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) fail("cannot copy file", from, to, {EEXIST, std::generic_category()});
  }
  const fs::path tmp = temp_sibling(to);
  try {
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
    fs::permissions(tmp, fs::status(from).permissions(), fs::perm_options::replace);
    copy_times(from, tmp);
    const std::uintmax_t size = fs::file_size(tmp);
    put_in_place(tmp, to, replace);
    return size;
  } catch (...) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw;
  }
}

}  // namespace ondrel::util
