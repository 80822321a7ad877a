/*
 * Keeps an append-only JSON Lines audit log. record builds one object per call with a UTC
 * timestamp, the tool, the status, arguments with secret-looking keys masked and an optional
 * detail, then appends it as a single line; it never throws. tail reads the file backwards only as
 * far as needed and returns the last limit entries that parse as JSON objects. Both open the file
 * on each call and share nothing but its path.
 */
#include "core/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "util/json_text.h"
#include "util/utf8.h"

namespace ondrel::core {

// Matched as lowercase substrings of a key, so "monkey" counts as secret through "key" and
// "passphrase" through "pass".
const std::vector<std::string> SECRET_WORDS = {"pass", "password", "secret", "token", "key", "pwd"};

namespace {

constexpr char MASK[] = "***";
// The log is readable by its owner only: it names infobases, paths and commands of the host.
constexpr mode_t LOG_MODE = 0600;
// The tail read starts with a 64 KiB block and doubles each step up to 4 MiB, so a short tail
// costs one read and a long one only a few.
constexpr std::size_t FIRST_BLOCK = 64 * 1024;
constexpr std::size_t MAX_BLOCK = 4 * 1024 * 1024;

std::string lower_case(const std::string& text) {
  // Pure ASCII is folded byte by byte; anything else goes through ICU's root-locale lowering.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

void append_line(const std::filesystem::path& path, const std::string& line) {
  std::error_code ignored;
  // Directory creation errors are ignored; if the open then fails, the entry is dropped silently.
  // LOG_MODE applies only when O_CREAT creates the file.
  std::filesystem::create_directories(path.parent_path(), ignored);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, LOG_MODE);
  if (fd < 0) return;
  // One write per entry: with O_APPEND concurrent writers never split each other's lines.
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

bool read_at(int fd, char* buffer, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // End of file before size bytes counts as failure, as does any error other than EINTR.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The end of the file holding at least `limit` whole lines (or the whole file), read backwards
// in growing blocks; nullopt when it cannot be read.
std::optional<std::string> read_tail(int fd, off_t size, std::size_t limit) {
  std::vector<std::string> blocks;  // newest first
  off_t start = size;
  std::size_t breaks = 0;
  std::size_t block = FIRST_BLOCK;
  bool skip_final_break = true;
  // Worked example: limit 2 and a file "a\nb\nc\n" give one 6-byte block; the final break is
  // skipped, two breaks are counted and the loop stops with start 0. tail then keeps the last two
  // of the lines a, b and c, giving b and c.
  while (start > 0 && breaks < limit) {
    const std::size_t length = static_cast<std::size_t>(std::min<off_t>(start, static_cast<off_t>(block)));
    start -= static_cast<off_t>(length);
    std::string data(length, '\0');
    if (!read_at(fd, data.data(), length, start)) return std::nullopt;
    std::size_t counted_end = data.size();
    // The break that ends the last line separates nothing.
    if (skip_final_break && !data.empty() && data.back() == '\n') --counted_end;
    skip_final_break = false;
    breaks += static_cast<std::size_t>(std::count(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(counted_end), '\n'));
    blocks.push_back(std::move(data));
    block = std::min(block * 2, MAX_BLOCK);
  }
  std::string text;
  std::size_t total = 0;
  for (const auto& b : blocks) total += b.size();
  text.reserve(total);
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) text += *it;
  // Reading began inside a line: that partial line is not one of ours.
  if (start > 0) {
    const std::size_t first_break = text.find('\n');
    text.erase(0, first_break == std::string::npos ? text.size() : first_break + 1);
  }
  return text;
}

// The text's lines as a byte-wise line splitter gives them: a final break ends the last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // A carriage return before the break is dropped, so CRLF lines parse the same way.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

}  // namespace

std::string audit_timestamp(std::chrono::system_clock::time_point when) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  // Floor division, so that times before 1970 keep a fraction in [0, 1 s).
  long long seconds = micros / 1'000'000;
  long long fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const auto whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  char text[64];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // A whole second is printed without a fraction part, directly followed by the +00:00 suffix.
  if (fraction != 0) {
    length += static_cast<std::size_t>(std::snprintf(text + length, sizeof text - length, ".%06lld", fraction));
  }
  return std::string(text, length) + "+00:00";
}

bool looks_secret(const std::string& name) {
  const std::string lower = lower_case(name);
  return std::any_of(SECRET_WORDS.begin(), SECRET_WORDS.end(),
                     [&](const std::string& word) { return lower.find(word) != std::string::npos; });
}

json mask_secrets(const json& value) {
  if (value.is_object()) {
    json masked = json::object();
    // A matching key masks its whole value, even an object or array; other values are walked
    // recursively, and scalars are returned unchanged.
    for (const auto& [key, item] : value.items()) masked[key] = looks_secret(key) ? json(MASK) : mask_secrets(item);
    return masked;
  }
  if (value.is_array()) {
    json masked = json::array();
    for (const auto& item : value) masked.push_back(mask_secrets(item));
    return masked;
  }
  return value;
}

AuditLog::AuditLog(std::filesystem::path path) : path_(std::move(path)) {}

void AuditLog::record(const std::string& tool, const json& args, const std::string& status,
                      const std::string& detail) const noexcept {
  try {
    json entry = json::object();
    entry["ts"] = audit_timestamp(std::chrono::system_clock::now());
    entry["tool"] = tool;
    entry["status"] = status;
    // A null args is logged as an empty object; an empty detail leaves the key out.
    entry["args"] = args.is_null() ? json::object() : mask_secrets(args);
    if (!detail.empty()) entry["detail"] = detail;
    append_line(path_, util::dump_line(entry) + "\n");
  } catch (...) {
    // The audited operation goes on; a lost entry is the documented cost.
  }
}

std::vector<json> AuditLog::tail(std::size_t limit) const {
  std::vector<json> entries;
  if (limit == 0) return entries;
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO; anything but a regular file
  // then yields no entries.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return entries;
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) text = read_tail(fd, info.st_size, limit);
  ::close(fd);
  if (!text) return entries;

  const std::vector<std::string_view> lines = split_lines(*text);
  // Only the last limit lines are kept; lines with invalid UTF-8 or that are not JSON objects are
  // skipped, so fewer than limit entries may come back.
  const std::size_t first = lines.size() > limit ? lines.size() - limit : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!util::is_valid_utf8(lines[i])) continue;
    json entry = json::parse(lines[i], nullptr, false);
    if (entry.is_object()) entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace ondrel::core
