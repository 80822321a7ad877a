#include "core/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "util/base64.h"
#include "util/quoted.h"
#include "util/text_decode.h"
#include "util/utf8.h"

namespace ondrel::core {
namespace {

constexpr int MAX_SYMLINKS = 40;  // as the kernel's own path walk allows

[[noreturn]] void os_fail(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

[[noreturn]] void os_fail(const std::string& what, const fs::path& from, const fs::path& to, int err) {
  throw fs::filesystem_error(what, from, to, std::error_code(err, std::generic_category()));
}

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Directory streams opened from a descriptor (the stream owns a duplicate).
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

DirStream open_stream(int dirfd, const fs::path& shown) {
  const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) os_fail("cannot read directory", shown, errno);
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dup);
    os_fail("cannot read directory", shown, err);
  }
  return DirStream(dir);
}

enum class Kind { directory, regular, symlink, other };

// The entry's kind without following a symbolic link (d_type when the file system gives it).
Kind kind_of(int dirfd, const dirent& entry, const fs::path& shown) {
  switch (entry.d_type) {
    case DT_DIR: return Kind::directory;
    case DT_REG: return Kind::regular;
    case DT_LNK: return Kind::symlink;
    case DT_UNKNOWN: break;
    default: return Kind::other;
  }
  struct stat st {};
  if (::fstatat(dirfd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) os_fail("cannot stat", shown / entry.d_name, errno);
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  if (S_ISREG(st.st_mode)) return Kind::regular;
  if (S_ISLNK(st.st_mode)) return Kind::symlink;
  return Kind::other;
}

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

struct Entry {
  std::string name;
  Kind kind;
};

// Every entry of a directory but '.' and '..', in no particular order.
std::vector<Entry> read_entries(int dirfd, const fs::path& shown) {
  DirStream dir = open_stream(dirfd, shown);
  std::vector<Entry> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!is_dot_or_dotdot(entry->d_name)) entries.push_back({entry->d_name, kind_of(dirfd, *entry, shown)});
    errno = 0;
  }
  if (errno != 0) os_fail("cannot read directory", shown, errno);
  return entries;
}

// A subdirectory opened without following a symbolic link in its place.
Fd open_subdir(int dirfd, const std::string& name, const fs::path& shown) {
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) os_fail("cannot open directory", shown, errno);
  return fd;
}

// The directory `path`, or an empty Fd when it does not exist or is not a directory.
Fd open_dir_if_any(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno != ENOENT && errno != ENOTDIR) os_fail("cannot open directory", path, errno);
  return fd;
}

// ---- text helpers ----

// White space as str.strip() knows it: Unicode White_Space plus the four separators U+001C..U+001F.
bool is_strip_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view strip_spaces(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const char32_t c = util::decode_utf8(text, next);
    if (c == util::INVALID_UTF8 || !is_strip_space(c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t c = util::decode_utf8(text, pos);
    if (c == util::INVALID_UTF8 || pos != end || !is_strip_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string hex_digest(const unsigned char* digest, unsigned length) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0xF];
  }
  return out;
}

// Position of the next CR or LF from `pos`, or npos.
std::size_t next_line_end(std::string_view text, std::size_t pos) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin + pos; p != end; ++p) {
    if (*p == '\n' || *p == '\r') return static_cast<std::size_t>(p - begin);
  }
  return std::string_view::npos;
}

// ---- hashing ----

// One SHA-1 context and one read buffer, reused for every file of a listing.
class FileHasher {
 public:
  FileHasher() : ctx_(EVP_MD_CTX_new()), buffer_(new unsigned char[HASH_CHUNK]) {
    if (ctx_ == nullptr) throw std::bad_alloc();
  }
  ~FileHasher() { EVP_MD_CTX_free(ctx_); }
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  // SHA-1 of everything readable from fd; `bytes` receives the length read.
  std::string digest(int fd, const fs::path& shown, std::uint64_t& bytes) {
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) != 1) throw std::runtime_error("SHA-1 is unavailable");
    bytes = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer_.get(), HASH_CHUNK);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        os_fail("cannot read file", shown, errno);
      }
      EVP_DigestUpdate(ctx_, buffer_.get(), static_cast<std::size_t>(n));
      bytes += static_cast<std::uint64_t>(n);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx_, md, &length);
    return hex_digest(md, length);
  }

 private:
  EVP_MD_CTX* ctx_;
  std::unique_ptr<unsigned char[]> buffer_;
};

// ---- containment ----

void push_components(std::vector<std::string>& todo, const std::string& path) {
  // `todo` is a stack: the next component to walk is at the back.
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    if (end > begin) todo.emplace_back(path, begin, end - begin);
    if (slash == std::string::npos) break;
    end = slash;
  }
}

// `start` (already canonical; "" is the root directory) followed by the components of `rest`,
// every symbolic link followed (a dangling one too, so its target is judged, not its name), a
// missing tail kept lexically. Nothing on any other error.
std::optional<std::string> resolve_from(std::string start, const std::string& rest) {
  std::vector<std::string> todo;
  push_components(todo, rest);
  std::string result = start == "/" ? std::string() : std::move(start);
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      result.erase(std::min(result.size(), result.rfind('/')));
      continue;
    }
    std::string next = result + "/" + name;
    if (!missing) {
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::nullopt;
        missing = true;
      } else if (S_ISLNK(st.st_mode)) {
        if (++links > MAX_SYMLINKS) return std::nullopt;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
        target.resize(static_cast<std::size_t>(n));
        if (target.empty()) return std::nullopt;
        if (target.front() == '/') result.clear();
        push_components(todo, target);
        continue;
      }
    }
    result = std::move(next);
  }
  return result.empty() ? std::string("/") : result;
}

// The absolute canonical form of `path` (see resolve_from).
std::optional<std::string> resolve(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  return resolve_from("", absolute.string());
}

bool within(const std::string& root, const std::string& candidate) {
  if (root == "/") return true;
  return candidate.size() >= root.size() && candidate.compare(0, root.size(), root) == 0 &&
         (candidate.size() == root.size() || candidate[root.size()] == '/');
}

// ---- writing ----

void write_all(int fd, std::string_view data, const fs::path& shown) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      os_fail("cannot write file", shown, errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

bool same_inode(const fs::path& path, const struct stat& mine) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino;
}

// Puts `bytes` at `dest` through `<name>.part` and one rename. The sibling is created afresh
// (never opened through a symbolic link or an existing file), and only our own sibling is ever
// renamed, so a concurrent write of the same name cannot publish a half-written file.
void replace_file(const fs::path& dest, std::string_view bytes) {
  const fs::path part = dest.string() + ".part";
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) os_fail("cannot remove stale temporary file", part, errno);
  Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) os_fail("cannot create temporary file", part, errno);
  struct stat mine {};
  if (::fstat(fd.get(), &mine) != 0) os_fail("cannot stat temporary file", part, errno);
  try {
    // No fsync per file: an upload of hundreds of sources would spend nearly all its time
    // flushing, and the rename alone already keeps readers from ever seeing a partial file.
    write_all(fd.get(), bytes, part);
    fd.reset();
    if (!same_inode(part, mine)) os_fail("temporary file was replaced by a concurrent write", part, EBUSY);
    if (::rename(part.c_str(), dest.c_str()) != 0) os_fail("cannot replace file", part, dest, errno);
  } catch (...) {
    if (same_inode(part, mine)) ::unlink(part.c_str());
    throw;
  }
}

// Whether `dest` is a regular file holding exactly `size` bytes with digest `sha1`.
bool holds_same(const fs::path& dest, std::uint64_t size, const std::string& sha1) {
  struct stat st {};
  if (::stat(dest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != size) return false;
  return sha1_file(dest) == sha1;
}

// ---- work tree ----

// Copies regular files (content, permission bits, times) and symbolic links between directory
// descriptors; the destination name is always unlinked first and created exclusively, so a
// leftover hard link or symbolic link there is replaced, never written through.
class Copier {
 public:
  void copy(int from_dir, const std::string& name, int to_dir, Kind kind, const fs::path& shown) {
    if (::unlinkat(to_dir, name.c_str(), 0) != 0 && errno != ENOENT) os_fail("cannot replace", shown, errno);
    if (kind == Kind::symlink) {
      copy_symlink(from_dir, name, to_dir, shown);
      return;
    }
    Fd in(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) os_fail("cannot open", shown, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) os_fail("cannot stat", shown, errno);
    // A device or pipe has no content to copy that could stand for a file of a dump.
    if (!S_ISREG(st.st_mode)) os_fail("cannot copy a special file", shown, EINVAL);
    Fd out(::openat(to_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) os_fail("cannot create", shown, errno);
    copy_data(in.get(), out.get(), shown);
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) os_fail("cannot set permissions", shown, errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) os_fail("cannot set times", shown, errno);
  }

 private:
  void copy_symlink(int from_dir, const std::string& name, int to_dir, const fs::path& shown) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(from_dir, name.c_str(), target.data(), target.size());
    if (n < 0) os_fail("cannot read link", shown, errno);
    target.resize(static_cast<std::size_t>(n));
    if (::symlinkat(target.c_str(), to_dir, name.c_str()) != 0) os_fail("cannot create link", shown, errno);
    struct stat st {};
    if (::fstatat(from_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      (void)::utimensat(to_dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }

  void copy_data(int in, int out, const fs::path& shown) {
    if (kernel_copy_) {
      for (bool first = true;; first = false) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) return;
        if (errno == EINTR) continue;
        if (!first || (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)) {
          os_fail("cannot copy", shown, errno);
        }
        kernel_copy_ = errno != ENOSYS && errno != EOPNOTSUPP;  // EXDEV/EINVAL may differ per file
        break;
      }
    }
    if (!buffer_) buffer_ = std::make_unique<char[]>(HASH_CHUNK);
    for (;;) {
      const ssize_t n = ::read(in, buffer_.get(), HASH_CHUNK);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        os_fail("cannot read", shown, errno);
      }
      write_all(out, std::string_view(buffer_.get(), static_cast<std::size_t>(n)), shown);
    }
  }

  bool kernel_copy_ = true;
  std::unique_ptr<char[]> buffer_;
};

struct MaterialiseCounts {
  std::uint64_t linked = 0;
  std::uint64_t copied = 0;
};

// A directory of the work tree that is created only when something is put into it.
class LazyDir {
 public:
  explicit LazyDir(int fd) : fd_(fd) {}
  LazyDir(LazyDir* parent, std::string name, fs::path shown)
      : parent_(parent), name_(std::move(name)), shown_(std::move(shown)) {}
  int get() {
    if (fd_ < 0) {
      const int parent = parent_->get();
      if (::mkdirat(parent, name_.c_str(), 0777) != 0 && errno != EEXIST) os_fail("cannot create directory", shown_, errno);
      owned_ = open_subdir(parent, name_, shown_);
      fd_ = owned_.get();
    }
    return fd_;
  }

 private:
  LazyDir* parent_ = nullptr;
  std::string name_;
  fs::path shown_;
  Fd owned_;
  int fd_ = -1;
};

// Mirrors one reference directory into its work directory: subdirectories made, everything else
// hard-linked, or copied when a link is refused.
void mirror_reference(int ref_dir, int work_dir, const fs::path& shown, MaterialiseCounts& counts, Copier& copier) {
  DirStream dir = open_stream(ref_dir, shown);
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_dot_or_dotdot(entry->d_name)) {
      errno = 0;
      continue;
    }
    const Kind kind = kind_of(ref_dir, *entry, shown);
    if (kind == Kind::directory) {
      const fs::path sub = shown / entry->d_name;
      if (::mkdirat(work_dir, entry->d_name, 0777) != 0 && errno != EEXIST) os_fail("cannot create directory", sub, errno);
      const Fd ref_sub = open_subdir(ref_dir, entry->d_name, sub);
      const Fd work_sub = open_subdir(work_dir, entry->d_name, sub);
      mirror_reference(ref_sub.get(), work_sub.get(), sub, counts, copier);
    } else if (::linkat(ref_dir, entry->d_name, work_dir, entry->d_name, 0) == 0) {
      ++counts.linked;
    } else {
      copier.copy(ref_dir, entry->d_name, work_dir, kind, shown / entry->d_name);
      ++counts.copied;
    }
    errno = 0;
  }
  if (errno != 0) os_fail("cannot read directory", shown, errno);
}

// Copies every regular file of one overlay directory over the work tree, recording each path.
void apply_overlay(int overlay_dir, LazyDir& work_dir, const std::string& prefix, const fs::path& shown,
                   std::vector<std::string>& replaced, std::vector<std::string>& added, Copier& copier) {
  for (const Entry& entry : read_entries(overlay_dir, shown)) {
    const fs::path sub = shown / entry.name;
    if (entry.kind == Kind::directory) {
      const Fd overlay_sub = open_subdir(overlay_dir, entry.name, sub);
      LazyDir work_sub(&work_dir, entry.name, sub);
      apply_overlay(overlay_sub.get(), work_sub, prefix + entry.name + "/", sub, replaced, added, copier);
    } else if (entry.kind == Kind::regular) {
      const int target = work_dir.get();
      struct stat st {};
      const bool existed = ::fstatat(target, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      copier.copy(overlay_dir, entry.name, target, Kind::regular, sub);
      (existed ? replaced : added).push_back(prefix + entry.name);
    }
  }
}

// ---- listing and pruning ----

void list_tree(int dirfd, const std::string& prefix, const fs::path& shown, FileHasher& hasher, json& out) {
  std::vector<Entry> entries = read_entries(dirfd, shown);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& entry : entries) {
    const fs::path sub = shown / entry.name;
    if (entry.kind == Kind::directory) {
      const Fd child = open_subdir(dirfd, entry.name, sub);
      list_tree(child.get(), prefix + entry.name + "/", sub, hasher, out);
    } else if (entry.kind == Kind::regular) {
      const Fd file(::openat(dirfd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!file) os_fail("cannot open file", sub, errno);
      std::uint64_t bytes = 0;
      std::string sha1 = hasher.digest(file.get(), sub, bytes);
      json item = json::object();
      item["path"] = prefix + entry.name;
      item["sha1"] = std::move(sha1);
      item["bytes"] = bytes;
      out.push_back(std::move(item));
    }
  }
}

struct TreeEntry {
  std::string path;
  bool directory;
};

void collect_tree(int dirfd, const std::string& prefix, const fs::path& shown, std::vector<TreeEntry>& out) {
  for (const Entry& entry : read_entries(dirfd, shown)) {
    const bool directory = entry.kind == Kind::directory;
    out.push_back({prefix + entry.name, directory});
    if (directory) {
      const Fd child = open_subdir(dirfd, entry.name, shown / entry.name);
      collect_tree(child.get(), prefix + entry.name + "/", shown / entry.name, out);
    }
  }
}

}  // namespace

fs::path TaskDir::area(const std::string& name) const {
  if (name == "ext") return ext();
  if (name == "overlay") return overlay();
  throw SandboxError("unknown area " + util::quoted(name) + " (expected 'ext' or 'overlay')");
}

json TaskDir::as_dict() const {
  json out = json::object();
  out["identity"] = identity;
  out["task_id"] = task_id;
  out["root"] = root.string();
  out["ext"] = ext().string();
  out["overlay"] = overlay().string();
  return out;
}

std::string file_suffix(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool is_text_suffix(std::string_view suffix) {
  // Every listed suffix is ASCII, and no non-ASCII letter lower-cases into one of them.
  return std::any_of(TEXT_SUFFIXES.begin(), TEXT_SUFFIXES.end(), [&](std::string_view known) {
    return known.size() == suffix.size() &&
           std::equal(known.begin(), known.end(), suffix.begin(), [](char a, char b) { return a == ascii_lower(b); });
  });
}

std::string slug(const std::optional<std::string>& value, const std::string& fallback) {
  const std::string_view text = strip_spaces(value ? std::string_view(*value) : std::string_view());
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (const char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (keep) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';  // any run of other bytes (a multi-byte letter included) is one dash
      in_run = true;
    }
  }
  const std::size_t begin = out.find_first_not_of("-.");
  if (begin == std::string::npos) return fallback;
  out = out.substr(begin, out.find_last_not_of("-.") - begin + 1);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  if (out.size() > SLUG_MAX) out.resize(SLUG_MAX);
  return out;
}

fs::path safe_relpath(const std::string& raw) {
  std::string text(strip_spaces(raw));
  if (text.empty()) throw SandboxError("empty path");
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.front() == '/') throw SandboxError("absolute path not allowed: " + util::quoted(raw));
  const bool drive_letter = (text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z');
  if (text.size() >= 2 && drive_letter && text[1] == ':') {
    throw SandboxError("drive-qualified path not allowed: " + util::quoted(raw));
  }
  std::vector<std::string> segments;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t slash = std::min(text.find('/', begin), text.size());
    std::string segment = text.substr(begin, slash - begin);
    if (!segment.empty() && segment != ".") {
      if (segment == "..") throw SandboxError("'..' not allowed in path: " + util::quoted(raw));
      segments.push_back(std::move(segment));
    }
    begin = slash + 1;
  }
  if (segments.empty()) throw SandboxError("path resolves to nothing: " + util::quoted(raw));
  // The operating system would cut a name at its first NUL, so such a path never reaches it.
  if (text.find('\0') != std::string::npos) throw SandboxError("NUL character not allowed in path: " + util::quoted(raw));
  fs::path out;
  for (const std::string& segment : segments) out /= segment;
  return out;
}

bool inside(const fs::path& root, const fs::path& candidate) {
  const auto resolved_root = resolve(root);
  if (!resolved_root) return false;
  const auto resolved = resolve(candidate);
  return resolved && within(*resolved_root, *resolved);
}

std::string sha1_bytes(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_Digest(data.data(), data.size(), md, &length, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 is unavailable");
  }
  return hex_digest(md, length);
}

std::string sha1_file(const fs::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) os_fail("cannot open file", path, errno);
  FileHasher hasher;
  std::uint64_t bytes = 0;
  return hasher.digest(fd.get(), path, bytes);
}

std::pair<std::string, std::vector<std::string>> normalise_text(std::string_view data, std::string_view suffix) {
  if (!is_text_suffix(suffix)) return {std::string(data), {}};
  std::vector<std::string> fixes;
  std::optional<std::string> converted;
  std::string_view text;
  if (util::is_valid_utf8(data)) {
    text = data.starts_with(BOM) ? data.substr(BOM.size()) : data;
  } else if ((converted = util::decode_strict(data, util::Encoding::cp1251))) {
    fixes.emplace_back("decoded as cp1251");
    text = *converted;
  } else if ((converted = util::decode_strict(data, util::Encoding::utf16))) {
    fixes.emplace_back("decoded as utf-16");
    text = *converted;
  } else {
    return {std::string(data), {"undecodable text — stored as-is"}};
  }

  const bool had_bom = data.starts_with(BOM);
  const bool has_cr = text.find('\r') != std::string_view::npos;
  // Any line end is rewritten on the way to CR LF, so any line end reports the fix: an LF file
  // changes here, and a CR LF file passes through LF (its stored bytes come out the same).
  const bool has_line_end = has_cr || text.find('\n') != std::string_view::npos;
  std::string out;
  out.reserve(BOM.size() + text.size() + text.size() / 24 + 16);
  out += BOM;
  // Every CR LF, lone CR and lone LF comes out as CR LF.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = has_cr ? next_line_end(text, pos) : text.find('\n', pos);
    if (end == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, end - pos));
    out += "\r\n";
    pos = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  if (has_line_end) fixes.emplace_back("line endings normalised");
  if (!had_bom) fixes.emplace_back("BOM added");
  return {std::move(out), std::move(fixes)};
}

TaskDir task_dir(const fs::path& tasks_root, const std::string& identity, const std::string& task_id, bool create) {
  TaskDir dir;
  dir.identity = slug(identity, "anonymous");
  dir.task_id = slug(task_id, "task");
  dir.root = tasks_root / dir.identity / dir.task_id;
  if (create) {
    fs::create_directories(dir.ext());
    fs::create_directories(dir.overlay());
    fs::create_directories(dir.logs());
  }
  return dir;
}

namespace {

// write_file with the area's canonical path already known (`root`, none when it failed to
// resolve): the checks walk only the relative part, a handful of lstat calls per file.
WriteResult write_into(const fs::path& area, const std::optional<std::string>& root, const std::string& rel,
                       const std::optional<std::string>& text, const std::optional<std::string>& content_b64,
                       bool normalise) {
  const fs::path relpath = safe_relpath(rel);
  const fs::path dest = area / relpath;
  // The directory that receives the `.part` sibling and the rename must be inside as well as the
  // file itself: a linked directory could lead out and a link in it back in.
  const auto resolved_parent = root ? resolve_from(*root, relpath.parent_path().string()) : std::nullopt;
  const auto resolved_dest = resolved_parent ? resolve_from(*resolved_parent, relpath.filename().string()) : std::nullopt;
  if (!root || !resolved_dest || !resolved_parent || !within(*root, *resolved_dest) ||
      !within(*root, *resolved_parent)) {
    throw SandboxError("path escapes the sandbox: " + util::quoted(rel));
  }
  if (text && content_b64) throw SandboxError(rel + ": give either text or content_b64, not both");
  std::string data;
  if (text) {
    data = *text;
  } else if (content_b64) {
    try {
      data = util::decode_base64_strict(*content_b64);
    } catch (const util::Base64Error& e) {
      throw SandboxError(rel + ": content_b64 is not valid base64 (" + e.what() + ")");
    }
  } else {
    throw SandboxError(rel + ": no content (need text or content_b64)");
  }

  WriteResult result;
  result.path = relpath.generic_string();
  if (normalise) {
    auto [bytes, fixes] = normalise_text(data, file_suffix(dest));
    data = std::move(bytes);
    result.fixes = std::move(fixes);
  }
  result.sha1 = sha1_bytes(data);
  result.bytes = data.size();
  if (holds_same(dest, result.bytes, result.sha1)) {
    result.action = "unchanged";
    return result;
  }
  fs::create_directories(dest.parent_path());
  replace_file(dest, data);
  result.action = "written";
  return result;
}

}  // namespace

WriteResult write_file(const fs::path& area, const std::string& rel, const std::optional<std::string>& text,
                       const std::optional<std::string>& content_b64, bool normalise) {
  return write_into(area, resolve(area), rel, text, content_b64, normalise);
}

AreaWriter::AreaWriter(fs::path area) : area_(std::move(area)), root_(resolve(area_)) {}

WriteResult AreaWriter::write(const std::string& rel, const std::optional<std::string>& text,
                              const std::optional<std::string>& content_b64, bool normalise) const {
  return write_into(area_, root_, rel, text, content_b64, normalise);
}

json list_files(const fs::path& area) {
  json out = json::array();
  const Fd root = open_dir_if_any(area);
  if (!root) return out;
  FileHasher hasher;
  list_tree(root.get(), "", area, hasher, out);
  return out;
}

std::vector<std::string> prune(const fs::path& area, const std::set<std::string>& keep) {
  std::vector<std::string> deleted;
  const Fd root = open_dir_if_any(area);
  if (!root) return deleted;
  std::vector<TreeEntry> entries;
  collect_tree(root.get(), "", area, entries);
  std::sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) { return path_less(b.path, a.path); });
  for (const TreeEntry& entry : entries) {
    if (entry.directory) {
      if (::unlinkat(root.get(), entry.path.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY && errno != EEXIST &&
          errno != ENOENT) {
        os_fail("cannot remove directory", area / entry.path, errno);
      }
    } else if (!keep.contains(entry.path)) {
      if (::unlinkat(root.get(), entry.path.c_str(), 0) == 0) {
        deleted.push_back(entry.path);
      } else if (errno != ENOENT) {
        os_fail("cannot remove file", area / entry.path, errno);
      }
    }
  }
  return deleted;
}

json materialise(const fs::path& reference, const fs::path& overlay, const fs::path& work) {
  std::error_code ec;
  if (!fs::is_directory(reference, ec)) throw SandboxError("reference dump not found: " + reference.string());
  fs::remove_all(work, ec);  // whatever stays behind is replaced entry by entry below
  fs::create_directories(work);

  const Fd reference_dir = open_dir_if_any(reference);
  if (!reference_dir) os_fail("cannot open directory", reference, ENOTDIR);
  Fd work_dir(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!work_dir) os_fail("cannot open directory", work, errno);

  MaterialiseCounts counts;
  Copier copier;
  mirror_reference(reference_dir.get(), work_dir.get(), reference, counts, copier);

  std::vector<std::string> replaced;
  std::vector<std::string> added;
  if (const Fd overlay_dir = open_dir_if_any(overlay)) {
    LazyDir work_root(work_dir.get());
    apply_overlay(overlay_dir.get(), work_root, "", overlay, replaced, added, copier);
  }
  std::sort(replaced.begin(), replaced.end());
  std::sort(added.begin(), added.end());

  json out = json::object();
  out["work_dir"] = work.string();
  out["reference_files"] = counts.linked + counts.copied;
  out["linked"] = counts.linked;
  out["copied"] = counts.copied;
  out["replaced"] = replaced;
  out["added"] = added;
  return out;
}

bool path_less(const std::string& a, const std::string& b) {
  // Component order is byte order with the separator below every other byte.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

}  // namespace ondrel::core
