/*
 * Replaces a file whole. write_synced puts the data in a temporary sibling and forces it to disk,
 * rename swaps it over the target, and sync_directory then forces the directory entry to disk. On
 * Windows both disk syncs are skipped.
 */
#include "util/atomic_file.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ondrel::util {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

#ifndef _WIN32
// Creates or truncates tmp, restricts it before any byte is written, writes and syncs it.
void write_synced(const fs::path& tmp, std::string_view data, std::optional<fs::perms> mode) {
  // Mode 0600 at creation keeps the content private until fchmod applies the requested mode; a
  // failed fchmod is ignored.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create temporary file", tmp, errno);
  if (mode) (void)::fchmod(fd, static_cast<mode_t>(*mode));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A write interrupted by a signal is retried, and short writes advance done and loop until
    // every byte is out.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      fail("cannot write temporary file", tmp, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The content must reach the disk before the rename, or a crash could leave the target name on
  // incomplete data.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    fail("cannot flush temporary file", tmp, err);
  }
  if (::close(fd) != 0) fail("cannot close temporary file", tmp, errno);
}

void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // This is best effort: a directory that cannot be opened or synced is skipped silently, after
  // the rename has already happened.
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}
#else
void write_synced(const fs::path& tmp, std::string_view data, std::optional<fs::perms> mode) {
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // ofstream reports no errno, so fixed codes are used: EACCES for a failed open, EIO for a
    // failed write or flush.
    if (!out) fail("cannot create temporary file", tmp, EACCES);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) fail("cannot write temporary file", tmp, EIO);
  }
  std::error_code ignored;
  if (mode) fs::permissions(tmp, *mode, ignored);
}

void sync_directory(const fs::path&) {}
#endif

}  // namespace

void write_file_atomic(const fs::path& target, std::string_view data, std::optional<fs::perms> mode,
                       const fs::path& tmp) {
  fs::path temp = tmp.empty() ? fs::path(target.string() + ".tmp") : tmp;
  try {
    write_synced(temp, data, mode);
    fs::rename(temp, target);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
  sync_directory(target.parent_path());
}

}  // namespace ondrel::util
