/*
 * Takes an exclusive whole-file lock in the constructor, blocking until it is granted. The lock is
 * given up when the destructor closes the descriptor or handle, and the lock file itself stays on
 * disk.
 */
#include "util/file_lock.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace ondrel::util {

namespace fs = std::filesystem;

#ifndef _WIN32
FileLock::FileLock(const fs::path& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw fs::filesystem_error("cannot open lock file", path, std::error_code(errno, std::generic_category()));
  // flock blocks until granted. A wait interrupted by a signal is retried; any other error closes
  // the descriptor before throwing.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd_);
    throw fs::filesystem_error("cannot lock", path, std::error_code(err, std::generic_category()));
  }
}

// Closing the descriptor releases the lock.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}
#else
FileLock::FileLock(const fs::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw fs::filesystem_error("cannot open lock file", path,
                               std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  OVERLAPPED whole{};
  // Without a fail-immediately flag the call waits. MAXDWORD in both length halves, from offset
  // zero, covers the whole file.
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    auto err = static_cast<int>(::GetLastError());
    ::CloseHandle(h);
    throw fs::filesystem_error("cannot lock", path, std::error_code(err, std::system_category()));
  }
  // This is set only after the lock is held, so the destructor closes only a handle that was
  // locked.
  handle_ = h;
}

FileLock::~FileLock() {
  if (handle_) ::CloseHandle(static_cast<HANDLE>(handle_));
}
#endif

}  // namespace ondrel::util
