/*
 * Decodes external bytes into UTF-8 strings and then works on that text by code point. decode()
 * picks a decoder for each encoding, and each decoder either fails at the first bad sequence
 * (strict) or puts U+FFFD in its place. decode_strict, decode_lossy and decode_first are thin
 * wrappers over decode(). UTF-8 and UTF-16 are decoded with ICU macros, and windows-1251 with an
 * ICU converter.
 */
#include "util/text_decode.h"

#include <cstdint>
#include <memory>
#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace ondrel::util {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr UChar32 REPLACEMENT = 0xFFFD;
// The one byte that windows-1251 leaves undefined (ICU maps it to U+0098; we treat it as an error).
constexpr unsigned char CP1251_UNDEFINED = 0x98;

// U8_APPEND_UNSAFE does no range check, so callers here pass only scalar values: joined surrogate
// pairs, non-surrogate BMP units and U+FFFD.
void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, c);
  out.append(buf, static_cast<std::size_t>(len));
}

// Decodes UTF-8; ill-formed sequences (maximal subparts) become U+FFFD, or fail when strict.
std::optional<std::string> utf8_decode(std::string_view bytes, bool strict) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  int32_t run_start = 0;  // well-formed bytes not yet copied start here
  while (i < length) {
    if (s[i] < 0x80) {  // ASCII needs no decoding
      ++i;
      continue;
    }
    const int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past the code point, or past the maximal ill-formed subpart with c set
    // negative. As a result, one U+FFFD covers, for example, both bytes of a truncated sequence E2
    // 82.
    U8_NEXT(s, i, length, c);
    if (c >= 0) continue;
    if (strict) return std::nullopt;
    // Well-formed bytes since the last error are copied in one piece, ahead of the replacement
    // character.
    out.append(bytes.data() + run_start, static_cast<std::size_t>(start - run_start));
    append_utf8(out, REPLACEMENT);
    run_start = i;
  }
  out.append(bytes.data() + run_start, static_cast<std::size_t>(length - run_start));
  return out;
}

std::optional<std::string> utf16_decode(std::string_view bytes, bool big_endian, bool strict) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t k) -> UChar {
    const auto b0 = static_cast<unsigned char>(bytes[2 * k]);
    const auto b1 = static_cast<unsigned char>(bytes[2 * k + 1]);
    // Example: bytes 41 00 give the unit 0x0041 when little-endian and 0x4100 when big-endian.
    return static_cast<UChar>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0);
  };
  for (std::size_t k = 0; k < units; ++k) {
    const UChar u = unit(k);
    // A lead surrogate is joined with the next unit only when that unit is a trail surrogate;
    // otherwise the lead falls to the lone-surrogate branch.
    if (U16_IS_LEAD(u) && k + 1 < units && U16_IS_TRAIL(unit(k + 1))) {
      append_utf8(out, U16_GET_SUPPLEMENTARY(u, unit(k + 1)));
      ++k;
    } else if (U16_IS_SURROGATE(u)) {
      if (strict) return std::nullopt;
      append_utf8(out, REPLACEMENT);
    } else {
      append_utf8(out, u);
    }
  }
  if (bytes.size() % 2 != 0) {  // a truncated last code unit
    if (strict) return std::nullopt;
    append_utf8(out, REPLACEMENT);
  }
  return out;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Decodes a run of windows-1251 bytes that holds no undefined byte.
std::string cp1251_segment(std::string_view bytes) {
  if (bytes.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // A converter is opened and closed for each segment. A failure to open it or to convert throws
  // runtime_error, even in lossy mode.
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open("windows-1251", &status));
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU: windows-1251: ") + u_errorName(status));
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), conv.get(), status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU: windows-1251: ") + u_errorName(status));
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::optional<std::string> cp1251_decode(std::string_view bytes, bool strict) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::size_t bad = bytes.find(static_cast<char>(CP1251_UNDEFINED), from);
    // When no 0x98 byte is left, substr(from, npos) takes the rest of the input. Example: "A\x98B"
    // gives "A", U+FFFD, "B" when lossy, and nothing when strict.
    out += cp1251_segment(bytes.substr(from, bad == std::string_view::npos ? bad : bad - from));
    if (bad == std::string_view::npos) break;
    if (strict) return std::nullopt;
    append_utf8(out, REPLACEMENT);
    from = bad + 1;
  }
  return out;
}

std::optional<std::string> decode(std::string_view bytes, Encoding encoding, bool strict) {
  switch (encoding) {
    case Encoding::utf8:
      return utf8_decode(bytes, strict);
    case Encoding::utf8_sig:
      // Only one byte-order mark is dropped; a second one stays in the text as U+FEFF.
      if (bytes.starts_with(UTF8_BOM)) bytes.remove_prefix(UTF8_BOM.size());
      return utf8_decode(bytes, strict);
    case Encoding::cp1251:
      return cp1251_decode(bytes, strict);
    // Without a byte-order mark, the bytes are read as little-endian.
    case Encoding::utf16: {
      bool big_endian = false;
      if (bytes.starts_with("\xFF\xFE")) {
        bytes.remove_prefix(2);
      } else if (bytes.starts_with("\xFE\xFF")) {
        bytes.remove_prefix(2);
        big_endian = true;
      }
      return utf16_decode(bytes, big_endian, strict);
    }
    case Encoding::utf16_le:
      return utf16_decode(bytes, false, strict);
    case Encoding::utf16_be:
      return utf16_decode(bytes, true, strict);
  }
  // This line is reached only for a value outside the enumerators, such as one cast from an
  // integer.
  throw std::invalid_argument("unknown encoding");
}

// Reads one code point of well-formed UTF-8 at i (advancing i).
UChar32 next_code_point(std::string_view text, int32_t& i) {
  UChar32 c = 0;
  // On ill-formed input, U8_NEXT still advances i and yields a negative c, so loops built on this
  // function always make progress.
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  return c;
}

bool is_line_end(UChar32 c) {
  switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::utf8: return "utf-8";
    case Encoding::utf8_sig: return "utf-8-sig";
    case Encoding::cp1251: return "cp1251";
    case Encoding::utf16: return "utf-16";
    case Encoding::utf16_le: return "utf-16-le";
    case Encoding::utf16_be: return "utf-16-be";
  }
  return "unknown";
}

std::optional<std::string> decode_strict(std::string_view bytes, Encoding encoding) {
  return decode(bytes, encoding, true);
}

std::string decode_lossy(std::string_view bytes, Encoding encoding) {
  // The decoders return nullopt only when strict is set, so the optional always holds a value
  // here.
  return *decode(bytes, encoding, false);
}

Decoded decode_first(std::string_view bytes, std::initializer_list<Encoding> order) {
  for (Encoding encoding : order) {
    // The first strict success wins, so the order given matters. cp1251's strict decode fails only
    // on byte 0x98, so placing it before utf8 would claim almost any valid UTF-8.
    if (auto text = decode_strict(bytes, encoding)) return {std::move(*text), encoding, false};
  }
  // An empty order, or one where every strict decode failed, falls back to lossy UTF-8 with one
  // byte-order mark dropped.
  return {decode_lossy(bytes, Encoding::utf8_sig), Encoding::utf8_sig, true};
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (true) {
    const std::size_t cr = text.find('\r', from);
    if (cr == std::string_view::npos) break;
    out.append(text.substr(from, cr - from));
    out += '\n';
    from = cr + 1;
    // An LF right after a CR is skipped so that CR LF yields a single LF. Example: "a\r\nb\rc"
    // becomes "a\nb\nc".
    if (from < text.size() && text[from] == '\n') ++from;
  }
  out.append(text.substr(from));
  return out;
}

std::string trim(std::string_view text) {
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    if (!u_isUWhiteSpace(next_code_point(text, next))) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c = 0;
    // U8_PREV is bounded by begin, so the backward scan never re-reads white space already removed
    // from the front; text that is all white space gives an empty string.
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), begin, prev, c);
    if (!u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  const auto length = static_cast<int32_t>(text.size());
  int32_t line_start = 0;
  int32_t i = 0;
  while (i < length) {
    const int32_t at = i;
    const UChar32 c = next_code_point(text, i);
    if (!is_line_end(c)) continue;
    lines.emplace_back(text.substr(static_cast<std::size_t>(line_start), static_cast<std::size_t>(at - line_start)));
    // Only CR followed by LF is merged into one line end; for example, "a\r\n\nb" gives "a", "",
    // "b".
    if (c == '\r' && i < length && text[static_cast<std::size_t>(i)] == '\n') ++i;
    line_start = i;
  }
  // A trailing line end leaves line_start equal to length, so no empty last line is added; empty
  // text gives no lines at all.
  if (line_start < length) lines.emplace_back(text.substr(static_cast<std::size_t>(line_start)));
  return lines;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (char ch : text) {
    // Every byte that is not a continuation byte (10xxxxxx) is counted; for example, "é" as C3 A9
    // counts as 1.
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string last_code_points(std::string_view text, std::size_t limit) {
  if (limit == 0) return {};
  std::size_t seen = 0;
  std::size_t pos = text.size();
  while (pos > 0) {
    --pos;
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) continue;  // continuation byte
    // The scan stops at the lead byte of the limit-th code point from the end; for example, limit
    // 2 on "aбв" returns "бв".
    if (++seen == limit) return std::string(text.substr(pos));
  }
  return std::string(text);
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString value = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // With the root locale, no language-specific casing rules apply.
  value.toLower(icu::Locale::getRoot());
  std::string out;
  value.toUTF8String(out);
  return out;
}

}  // namespace ondrel::util
