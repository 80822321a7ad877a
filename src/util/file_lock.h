// An exclusive advisory lock on a lock file, held for the life of the object, so that processes
// (and threads with their own handles) take turns at a read-modify-write of a shared file.
#pragma once
#include <filesystem>

namespace ondrel::util {

class FileLock {
 public:
  // Creates the lock file (mode 0600) when missing and blocks until the lock is ours.
  // Throws std::filesystem::filesystem_error when the file cannot be opened or locked.
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace ondrel::util
