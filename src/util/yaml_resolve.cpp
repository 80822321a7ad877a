/*
 * Decides which YAML 1.1 tag a plain scalar gets and computes the value for Bool, Int and Float.
 * Each tag has one anchored PCRE2 pattern, built once on first use by a function-local static and
 * shared across threads. resolve_plain tries these patterns in the reference reader's order,
 * filtered by the first character, and plain_is_ambiguous builds on it. The value functions assume
 * their input already resolved to the matching tag, so they parse without checking shape again.
 */
#include "util/yaml_resolve.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace ondrel::util {
namespace {

// __extension__ keeps pedantic builds quiet about the compiler-specific 128-bit types, which
// yaml_int_value needs so it can detect overflow before the value is narrowed to int64.
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

// One compiled pattern, matched against whole texts; compiled once, shared by all threads.
class Pattern {
 public:
  explicit Pattern(const char* source) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_EXTENDED makes the line breaks and spaces in the multi-line sources below be ignored
    // outside character classes; inside a class such as [ \t] they still match literally.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED, PCRE2_EXTENDED, &code,
                          &offset, nullptr);
    if (code_ == nullptr) throw std::logic_error("bad resolver pattern");
    // pcre2_match runs the JIT code when this compile succeeds and interprets the pattern
    // otherwise, so the result can go unchecked.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern() { pcre2_code_free(code_); }

  bool matches(std::string_view text) const {
    // The compiled code is shared, but match data is written on every match, so each thread keeps
    // its own.
    thread_local MatchData data;
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                               nullptr);
    // A return of 0 only means the match data had too few slots, which is still a match; negative
    // values mean no match or an error.
    return rc >= 0;
  }

 private:
  struct MatchData {
    pcre2_match_data* data = pcre2_match_data_create(4, nullptr);
    ~MatchData() { pcre2_match_data_free(data); }
    pcre2_match_data* get() const { return data; }
  };
  pcre2_code* code_ = nullptr;
};

// The YAML 1.1 resolver's patterns. `$` also matches before a final line break, as the
// reference reader's does.
const Pattern& float_pattern() {
  static const Pattern p(R"(^(?:[-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?
                            |\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?
                            |[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
                            |[-+]?\.(?:inf|Inf|INF)
                            |\.(?:nan|NaN|NAN))$)");
  return p;
}

const Pattern& int_pattern() {
  static const Pattern p(R"(^(?:[-+]?0b[0-1_]+
                            |[-+]?0[0-7_]+
                            |[-+]?(?:0|[1-9][0-9_]*)
                            |[-+]?0x[0-9a-fA-F_]+
                            |[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)$)");
  return p;
}

const Pattern& timestamp_pattern() {
  static const Pattern p(R"(^(?:[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]
                            |[0-9][0-9][0-9][0-9] -[0-9][0-9]? -[0-9][0-9]?
                             (?:[Tt]|[ \t]+)[0-9][0-9]?
                             :[0-9][0-9] :[0-9][0-9] (?:\.[0-9]*)?
                             (?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)$)");
  return p;
}

const Pattern& bool_pattern() {
  static const Pattern p(R"(^(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$)");
  return p;
}

const Pattern& null_pattern() {
  static const Pattern p(R"(^(?:~|null|Null|NULL)$)");
  return p;
}

// YAML 1.2 core schema numbers and the 1.1 one-letter booleans, which other readers resolve.
const Pattern& other_readers_pattern() {
  static const Pattern p(R"(^(?:[-+]?[0-9]+
                            |0o[0-7]+
                            |0x[0-9a-fA-F]+
                            |[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?
                            |[-+]?\.(?:inf|Inf|INF)
                            |\.(?:nan|NaN|NAN)
                            |y|Y|n|N)$)");
  return p;
}

bool in(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// A decimal number without locale influence ("1.", ".5", "1.5e+3").
double parse_double(std::string_view text) {
  double value = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

// Examples: "1_000" resolves to Int, "1.5" to Float, "1:20" to Int (no point, so not Float),
// "2001-12-14" to Timestamp, and "" to Null.
YamlTag resolve_plain(std::string_view text) {
  if (text.empty()) return YamlTag::Null;
  const char first = text.front();
  // The reference reader tries the resolvers registered for the first character, in this order.
  if (in(first, "yYnNtTfFoO") && bool_pattern().matches(text)) return YamlTag::Bool;
  if (in(first, "-+0123456789.") && float_pattern().matches(text)) return YamlTag::Float;
  if (in(first, "-+0123456789") && int_pattern().matches(text)) return YamlTag::Int;
  if (first == '<' && (text == "<<" || text == "<<\n")) return YamlTag::Merge;
  if (in(first, "~nN") && null_pattern().matches(text)) return YamlTag::Null;
  if (in(first, "0123456789") && timestamp_pattern().matches(text)) return YamlTag::Timestamp;
  if (first == '=' && (text == "=" || text == "=\n")) return YamlTag::Value;
  return YamlTag::Str;
}

bool plain_is_ambiguous(std::string_view text) {
  if (resolve_plain(text) != YamlTag::Str) return true;
  // front() is safe here because the empty text resolves to Null and has already returned true.
  // "0o17", "1e3" and "y" are Str under 1.1 but return true through the second pattern.
  return in(text.front(), "-+0123456789.yYnN") && other_readers_pattern().matches(text);
}

bool yaml_bool_value(std::string_view text) {
  // Only the first letter and the length are checked, so the input must be a resolved Bool: "on"
  // (length 2) is true, "off" (length 3) is false, and empty text counts as false.
  const char first = text.empty() ? 'n' : text.front();
  return first == 'y' || first == 'Y' || first == 't' || first == 'T' ||
         ((first == 'o' || first == 'O') && text.size() == 2);
}

std::optional<std::int64_t> yaml_int_value(std::string_view text) {
  std::string value;
  for (char c : text) {
    if (c != '_') value += c;
  }
  bool negative = false;
  if (!value.empty() && (value.front() == '-' || value.front() == '+')) {
    negative = value.front() == '-';
    value.erase(0, 1);
  }
  // Magnitudes up to 2^63 are accepted so that the most negative int64 still fits.
  constexpr u128 LIMIT = static_cast<u128>(1) << 63;
  // Each step multiplies by at most 16 a magnitude no larger than 2^63, so the u128 never wraps
  // before the LIMIT check.
  const auto parse = [&](std::string_view digits, unsigned base) -> std::optional<u128> {
    if (digits.empty()) throw std::invalid_argument("invalid literal for int(): " + std::string(text));
    u128 magnitude = 0;
    for (char c : digits) {
      const unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
      magnitude = magnitude * base + digit;
      if (magnitude > LIMIT) return std::nullopt;
    }
    return magnitude;
  };
  std::optional<u128> magnitude;
  const std::string_view digits(value);
  // "0" is handled first so that the leading-zero octal branch only sees longer texts. "-0"
  // reaches here as "0" once the sign is removed.
  if (value == "0") {
    magnitude = 0;
  } else if (value.starts_with("0b")) {
    magnitude = parse(digits.substr(2), 2);
  } else if (value.starts_with("0x")) {
    magnitude = parse(digits.substr(2), 16);
  } else if (!value.empty() && value.front() == '0') {
    magnitude = parse(digits, 8);
  } else if (value.find(':') != std::string::npos) {
    magnitude = 0;
    std::size_t start = 0;
    while (magnitude) {
      const std::size_t colon = value.find(':', start);
      const auto part = parse(digits.substr(start, colon - start), 10);
      if (!part || *magnitude * 60 + *part > LIMIT) return std::nullopt;
      magnitude = *magnitude * 60 + *part;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else {
    magnitude = parse(digits, 10);
  }
  // The magnitude 2^63 is kept only for a negative sign. "-0x8000000000000000" gives INT64_MIN,
  // while the same text without the sign gives nullopt.
  if (!magnitude || (!negative && *magnitude == LIMIT)) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(-static_cast<i128>(*magnitude));
  return static_cast<std::int64_t>(*magnitude);
}

double yaml_float_value(std::string_view text) {
  std::string value;
  for (char c : text) {
    // Underscores are dropped and letters lowercased, so ".INF" and ".Inf" both reach the ".inf"
    // comparison and the exponent 'E' becomes 'e'.
    if (c != '_') value += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  double sign = 1.0;
  if (!value.empty() && value.front() == '-') sign = -1.0;
  if (!value.empty() && (value.front() == '-' || value.front() == '+')) value.erase(0, 1);
  if (value == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (value == ".nan") return std::numeric_limits<double>::quiet_NaN();
  // Base 60 as for Int, but each part may carry a fraction: "1:30.5" gives 1*60 + 30.5 = 90.5.
  if (value.find(':') != std::string::npos) {
    double total = 0.0;
    std::size_t start = 0;
    while (true) {
      const std::size_t colon = value.find(':', start);
      total = total * 60 + parse_double(std::string_view(value).substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return sign * total;
  }
  return sign * parse_double(value);
}

}  // namespace ondrel::util
