/*
 * Turns an optional YAML file and string overrides into a validated Settings. load_settings reads
 * the file only when the path names a regular file and rejects invalid UTF-8 and non-mapping
 * documents. It wraps the file values and overrides in RawValues, so each key is looked up
 * override first. Each value is then converted: int()-like rules for the port, truth tests for
 * flags, ICU case folding for names, and path expansion for stack_root. Every failure surfaces as
 * SettingsError carrying the message shown after "ERROR: ".
 */
#include "config/settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "util/quoted.h"
#include "util/yaml_load.h"

namespace ondrel::config {
namespace {

using util::YamlValue;
using Kind = YamlValue::Kind;

constexpr char STACK_ROOT_REQUIRED[] = "stack_root is required — set it in ondrel.yaml or pass --stack-root";
constexpr char BOM[] = "\xEF\xBB\xBF";

// E.g. ENOENT gives "[Errno 2] " followed by strerror's text for that code, a colon and the quoted
// path.
std::string errno_message(int code, const std::string& path) {
  return "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " + util::quoted(path);
}

std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw SettingsError(errno_message(errno, path));
  std::string content;
  char buffer[65536];
  while (true) {
    // Reads to end of file in 64 KiB chunks; EINTR retries the read, and any other error closes
    // the descriptor and throws with errno saved before close can change it.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      throw SettingsError(errno_message(code, path));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// The first invalid UTF-8 sequence, described as a UTF-8 decoder reports it; empty when valid.
std::string utf8_problem(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
      ++pos;
      continue;
    }
    std::size_t length = 0;
    // Some lead bytes narrow the second byte's range to exclude overlong forms, surrogates and
    // values above the Unicode maximum, as the UTF-8 standard requires.
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    const auto describe = [&](std::size_t valid, const char* reason) {
      char head[64];
      if (valid <= 1) {
        std::snprintf(head, sizeof head, "byte 0x%02x in position %zu", lead, pos);
      } else {
        std::snprintf(head, sizeof head, "bytes in position %zu-%zu", pos, pos + valid - 1);
      }
      return std::string("'utf-8' codec can't decode ") + head + ": " + reason;
    };
    // Worked example: for "a" followed by a lone 0xC3, pos is 1 and length 2; pos + 1 reaches the
    // end, so the message is "byte 0xc3 in position 1: unexpected end of data". A failure after
    // several good bytes is reported as a position range instead.
    if (length == 0) return describe(1, "invalid start byte");
    std::size_t valid = 1;
    for (; valid < length; ++valid) {
      if (pos + valid >= text.size()) return describe(valid, "unexpected end of data");
      const unsigned char next = byte(pos + valid);
      // Only the second byte uses the narrowed range; later bytes need just the 10xxxxxx pattern.
      const bool ok = valid == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
      if (!ok) return describe(valid, "invalid continuation byte");
    }
    pos += length;
  }
  return {};
}

std::string to_lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string to_upper(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

YamlValue text_value(const std::string& text) {
  YamlValue value;
  value.kind = Kind::Str;
  value.text = text;
  return value;
}

// The raw value of a key: the override, else the file's value, else nullptr (absent).
class RawValues {
 public:
  RawValues(YamlValue file, const Overrides& overrides) : file_(std::move(file)) {
    // Overrides are stored as Str values, so a port typed on the command line goes through the
    // same string conversion as a quoted string in the file.
    for (const auto& [key, value] : overrides) overrides_.emplace(key, text_value(value));
  }

  const YamlValue* get(const std::string& key) const {
    if (const auto it = overrides_.find(key); it != overrides_.end()) return &it->second;
    return file_.find(key);
  }

  // The value's text form, or the default when the key is absent.
  std::string text(const std::string& key, const std::string& fallback) const {
    const YamlValue* value = get(key);
    return value ? value->str() : fallback;
  }

 private:
  YamlValue file_;
  std::map<std::string, YamlValue> overrides_;
};

// Decimal integer text as int() takes it: blanks around, a sign, digits with single
// underscores between them.
std::optional<long long> parse_int_text(const std::string& text) {
  // Worked example: " -1_000 " trims to "-1_000", takes the minus sign, reads 1000 past the single
  // underscore and returns -1000; "1__0", "_1" and "1_" give nullopt.
  std::size_t begin = 0, end = text.size();
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  std::string_view digits(text.data() + begin, end - begin);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() == '_' || digits.back() == '_') return std::nullopt;
  long long value = 0;
  char previous = 0;
  for (char c : digits) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      // Checked before multiplying, so a value that would pass LLONG_MAX returns nullopt instead
      // of overflowing.
      if (value > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return std::nullopt;
      value = value * 10 + (c - '0');
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  return negative ? -value : value;
}

int to_port(const YamlValue& value) {
  long long number = 0;
  switch (value.kind) {
    case Kind::Bool: number = value.boolean ? 1 : 0; break;
    case Kind::Int:
      if (value.int_overflow) throw SettingsError("port out of range: " + value.str());
      number = value.integer;
      break;
    case Kind::Float:
      if (std::isnan(value.real)) throw SettingsError("cannot convert float NaN to integer");
      if (std::isinf(value.real)) throw SettingsError("cannot convert float infinity to integer");
      // Magnitudes from 9.2e18 up could not be held as long long; below that trunc drops the
      // fraction, so 8772.9 becomes 8772 and -0.5 becomes 0.
      if (std::fabs(value.real) >= 9.2e18) throw SettingsError("port out of range: " + value.str());
      number = static_cast<long long>(std::trunc(value.real));
      break;
    case Kind::Str: {
      const auto parsed = parse_int_text(value.text);
      if (!parsed) {
        // Text made only of blanks, signs, underscores and digits, with at least one digit and
        // more than 18 characters, is reported as out of range rather than as a bad literal; e.g.
        // twenty 9s.
        if (value.text.find_first_not_of(" \t\n\r\f\v+-_0123456789") == std::string::npos &&
            value.text.find_first_of("0123456789") != std::string::npos && value.text.size() > 18) {
          throw SettingsError("port out of range: " + value.text);
        }
        throw SettingsError("invalid literal for int() with base 10: " + value.repr());
      }
      number = *parsed;
      break;
    }
    default:
      throw SettingsError("int() argument must be a string, a bytes-like object or a real number, not " +
                          util::quoted(value.type_name()));
  }
  // The final bound is the range of int, applied to every kind after conversion.
  if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
    throw SettingsError("port out of range: " + std::to_string(number));
  }
  return static_cast<int>(number);
}

std::vector<std::string> to_list(const YamlValue* value) {
  std::vector<std::string> items;
  // An absent key and a null value both give an empty list; a Seq gives each item's text form, so
  // numbers in the list become their text.
  if (value == nullptr || value->is_null()) return items;
  if (value->kind == Kind::Seq) {
    for (const YamlValue& item : value->items) items.push_back(item.str());
  } else if (value->kind == Kind::Map) {
    throw SettingsError("shell_allowlist must be a list of program names");
  } else {
    items.push_back(value->str());  // a single name written without the list brackets
  }
  return items;
}

std::string home_directory() {
  // HOME wins even when set to an empty string; the password database is consulted only when HOME
  // is unset, and an empty string is returned if both fail.
  if (const char* home = std::getenv("HOME")) return home;
  if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_dir;
  return {};
}

// A leading ~ or ~user becomes that home directory; an unknown user leaves the text as it is.
std::string expand_user(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  std::size_t slash = path.find('/', 1);
  if (slash == std::string::npos) slash = path.size();
  std::string home;
  if (slash == 1) {
    home = home_directory();
  } else {
    const std::string name = path.substr(1, slash - 1);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A failed lookup or an unknown user returns the path unchanged, e.g. "~ghost/x" stays as
    // written.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return path;
    home = found->pw_dir;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/") home.clear();
  const std::string expanded = home + path.substr(slash);
  return expanded.empty() ? "/" : expanded;
}

// $NAME and ${NAME} (NAME of ASCII letters, digits and underscores, or anything inside the
// braces); an unset variable stays as written and a value is never expanded again.
std::string expand_vars(const std::string& path) {
  if (path.find('$') == std::string::npos) return path;
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '$') {
      out += path[i++];
      continue;
    }
    std::size_t end = i + 1;
    std::string name;
    // An unclosed "${" is not a reference: only the dollar is copied and scanning resumes after
    // it, so the rest is copied as plain text.
    if (end < path.size() && path[end] == '{') {
      const std::size_t close = path.find('}', end + 1);
      if (close == std::string::npos) {
        out += path[i++];
        continue;
      }
      name = path.substr(end + 1, close - end - 1);
      end = close + 1;
    } else {
      while (end < path.size() && word(path[end])) ++end;
      // A dollar not followed by a word character, e.g. at the end or before a slash, is copied
      // literally.
      if (end == i + 1) {
        out += path[i++];
        continue;
      }
      name = path.substr(i + 1, end - i - 1);
    }
    // An empty name from "${}" is never looked up and stays as written; i jumps past the
    // reference, so an inserted value is not scanned again.
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    out += value ? std::string(value) : path.substr(i, end - i);
    i = end;
  }
  return out;
}

// The file's values; an empty document (nothing, comments, a lone null) is an empty mapping.
YamlValue read_settings_file(const std::string& path) {
  std::string content = read_file(path);
  // The prefix named BOM is removed before the UTF-8 check, so a file saved with it is accepted.
  if (content.starts_with(BOM)) content.erase(0, 3);
  if (const std::string problem = utf8_problem(content); !problem.empty()) throw SettingsError(path + ": " + problem);
  YamlValue document;
  try {
    document = util::load_yaml(content, path);
  } catch (const util::YamlLoadError& e) {
    throw SettingsError(e.what());
  }
  // A null document, such as an empty file or one holding only comments, is retyped as a mapping
  // with no entries.
  if (document.is_null()) {
    document.kind = Kind::Map;
  } else if (document.kind != Kind::Map) {
    throw SettingsError(path + ": top level must be a mapping");
  }
  return document;
}

bool names_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

Settings load_settings(const std::optional<std::string>& config_path, const Overrides& overrides) {
  YamlValue file;
  file.kind = Kind::Map;
  // An absent path, an empty path, or one naming a directory or nothing at all is skipped without
  // error, and only overrides and defaults apply.
  if (config_path && !config_path->empty() && names_regular_file(*config_path)) {
    file = read_settings_file(*config_path);
  }
  const RawValues raw(std::move(file), overrides);

  const YamlValue* stack_root = raw.get("stack_root");
  // stack_root must be present and truthy, so an empty string or false fails here before any other
  // key is examined.
  if (stack_root == nullptr || !stack_root->truth()) throw SettingsError(STACK_ROOT_REQUIRED);

  Settings settings;
  // Transport and secret_backend are lowercased before validation, so "STDIO" in the file is
  // accepted as "stdio".
  settings.transport = to_lower(raw.text("transport", "sse"));
  if (settings.transport != "sse" && settings.transport != "stdio") {
    throw SettingsError("transport must be one of ['sse', 'stdio']");
  }
  settings.secret_backend = to_lower(raw.text("secret_backend", "auto"));
  if (settings.secret_backend != "auto" && settings.secret_backend != "env" && settings.secret_backend != "keyring") {
    throw SettingsError("secret_backend must be one of ['auto', 'env', 'keyring']");
  }

  settings.stack_root = _resolve_path(stack_root->str());
  settings.host = raw.text("host", "127.0.0.1");
  // Without a port key the Settings default stays; with one, to_port decides, so an override is
  // parsed from its text.
  if (const YamlValue* port = raw.get("port")) settings.port = to_port(*port);
  settings.relay_name = raw.text("relay_name", "ondrel");
  settings.test_runner = to_lower(raw.text("test_runner", "vanessa"));
  settings.default_dbms = to_lower(raw.text("default_dbms", ""));
  settings.log_level = to_upper(raw.text("log_level", "INFO"));
  if (const YamlValue* enabled = raw.get("shell_enabled")) settings.shell_enabled = enabled->truth();
  settings.shell_allowlist = to_list(raw.get("shell_allowlist"));
  // A falsy python_path, such as an empty string, leaves the field empty just as an absent key
  // does.
  if (const YamlValue* python = raw.get("python_path"); python && python->truth()) {
    settings.python_path = python->str();
  }
  return settings;
}

std::filesystem::path _resolve_path(const std::string& value) {
  namespace fs = std::filesystem;
  const fs::path absolute = fs::absolute(expand_vars(expand_user(value)));
  // Links are followed as far as they can be read; past an unreadable component the rest of
  // the path is only normalised.
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  // A trailing separator names the same directory; drop it so names derived from the root join cleanly.
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // The loop keeps at least one character, so the root "/" survives; e.g. a resolved "/srv/stack/"
  // is returned as "/srv/stack".
  return fs::path(text);
}

}  // namespace ondrel::config
