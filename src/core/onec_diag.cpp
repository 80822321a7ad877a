#include "core/onec_diag.h"

#include <climits>

#include <unicode/uchar.h>

#include "util/text_decode.h"
#include "util/utf8.h"

namespace ondrel::core {

const std::vector<std::string> CHECK_CONTEXTS = {"-ThinClient", "-Server"};

namespace {

// The white space of Unicode-aware regular expressions (\s): what str.isspace() accepts.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A decimal digit of any script, as Unicode-aware \d accepts and int() reads it; its value or -1.
int digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c > 0x10FFFF || u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

// The line as code points with the byte offset where each starts (one extra entry at the end).
struct CodePoints {
  std::vector<char32_t> cps;
  std::vector<std::size_t> offsets;
};

CodePoints decode(std::string_view text) {
  CodePoints out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    out.offsets.push_back(pos);
    out.cps.push_back(util::decode_utf8(text, pos));
  }
  out.offsets.push_back(text.size());
  return out;
}

// Digits from i on as a number (saturated); i moves past them. None when there is no digit.
std::optional<int> read_number(const std::vector<char32_t>& cps, std::size_t& i) {
  const std::size_t start = i;
  long long value = 0;
  while (i < cps.size() && digit_value(cps[i]) >= 0) {
    value = std::min<long long>(value * 10 + digit_value(cps[i]), INT_MAX);
    ++i;
  }
  if (i == start) return std::nullopt;
  return static_cast<int>(value);
}

// The finding of a pattern match that starts at the brace at `open`, if one does.
std::optional<Diagnostic> match_at(std::string_view line, const CodePoints& text, std::size_t open) {
  const auto& cps = text.cps;
  const auto slice = [&](std::size_t from, std::size_t to) {
    return std::string(line.substr(text.offsets[from], text.offsets[to] - text.offsets[from]));
  };
  std::size_t i = open + 1;
  // Scope word: no white space, no closing brace; it must be followed by white space.
  const std::size_t scope_start = i;
  while (i < cps.size() && !is_space(cps[i]) && cps[i] != '}') ++i;
  if (i == scope_start || i == cps.size() || !is_space(cps[i])) return std::nullopt;
  const std::size_t scope_end = i;
  // White space and object path together run to the first '(' or '}'; at least one character
  // each (the object may then be white space only, and trims to nothing).
  const std::size_t gap_start = i;
  while (i < cps.size() && cps[i] != '(' && cps[i] != '}') ++i;
  if (i == cps.size() || cps[i] != '(' || i - gap_start < 2) return std::nullopt;
  const std::size_t obj_end = i++;
  const auto line_no = read_number(cps, i);
  if (!line_no || i == cps.size() || cps[i] != ',') return std::nullopt;
  ++i;
  const auto col_no = read_number(cps, i);
  if (!col_no || i + 3 > cps.size() || cps[i] != ')' || cps[i + 1] != '}' || cps[i + 2] != ':') return std::nullopt;
  i += 3;
  // The message is the rest of the line: at least one character, white space allowed.
  if (i == cps.size()) return std::nullopt;
  Diagnostic d;
  d.scope = util::trim(slice(scope_start, scope_end));
  d.obj = util::trim(slice(gap_start, obj_end));
  d.line = *line_no;
  d.col = *col_no;
  d.message = util::trim(slice(i, cps.size()));
  return d;
}

}  // namespace

json Diagnostic::as_dict() const {
  json out = json::object();
  out["object"] = obj;
  out["line"] = line;
  out["col"] = col;
  out["message"] = message;
  if (!scope.empty()) out["scope"] = scope;
  return out;
}

std::vector<std::string> check_batch(const std::optional<std::string>& extension,
                                     const std::vector<std::string>& contexts) {
  std::vector<std::string> batch{"/CheckModules"};
  if (extension && !extension->empty()) {
    batch.emplace_back("-Extension");
    batch.push_back(*extension);
  }
  batch.insert(batch.end(), contexts.begin(), contexts.end());
  return batch;
}

std::vector<Diagnostic> parse_diagnostics(std::string_view log) {
  std::vector<Diagnostic> found;
  for (const auto& line : util::split_lines(log)) {
    const CodePoints text = decode(line);
    for (std::size_t i = 0; i < text.cps.size(); ++i) {
      if (text.cps[i] != '{') continue;
      if (auto d = match_at(line, text, i)) {
        found.push_back(std::move(*d));
        break;
      }
    }
  }
  return found;
}

}  // namespace ondrel::core
