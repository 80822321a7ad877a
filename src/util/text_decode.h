// Text decoding of bytes that arrive from outside (list files, program output, 1C logs):
// strict and lossy decoders for UTF-8, windows-1251 and UTF-16 (ICU underneath), a first-that-fits
// chain, and the small code-point-aware helpers that follow decoding (line ends, trimming, tails).
#pragma once
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::util {

enum class Encoding {
  utf8,      // UTF-8, a leading byte-order mark kept as U+FEFF
  utf8_sig,  // UTF-8, one leading byte-order mark dropped
  cp1251,    // Windows Cyrillic; 0x98 is undefined and fails a strict decode
  utf16,     // byte order from a leading byte-order mark (dropped), little-endian without one
  utf16_le,
  utf16_be,
};

// The encoding's usual name ("utf-8", "utf-8-sig", "cp1251", "utf-16", "utf-16-le", "utf-16-be").
std::string_view encoding_name(Encoding encoding);

// The bytes as UTF-8 text, or nothing when any byte sequence is undecodable.
std::optional<std::string> decode_strict(std::string_view bytes, Encoding encoding);

// The bytes as UTF-8 text, every undecodable sequence replaced by U+FFFD; never fails.
std::string decode_lossy(std::string_view bytes, Encoding encoding);

struct Decoded {
  std::string text;
  Encoding encoding;   // the encoding that decoded the bytes
  bool lossy = false;  // true when no strict decode fitted and UTF-8 with replacement was used
};

// The first encoding of `order` that decodes the bytes strictly; otherwise lossy UTF-8 (a
// leading byte-order mark dropped).
Decoded decode_first(std::string_view bytes, std::initializer_list<Encoding> order);

// CR LF and lone CR turned into LF.
std::string normalize_newlines(std::string_view text);

// Leading and trailing Unicode white space removed (UTF-8 in, UTF-8 out).
std::string trim(std::string_view text);

// Lines split at any line end (LF, CR LF, CR, VT, FF, FS, GS, RS, NEL, LS, PS), ends dropped;
// a final line end adds no empty line.
std::vector<std::string> split_lines(std::string_view text);

// Number of code points of well-formed UTF-8 text.
std::size_t count_code_points(std::string_view text);

// The last `limit` code points of well-formed UTF-8 text (all of it when shorter).
std::string last_code_points(std::string_view text, std::size_t limit);

// Unicode lower case (root locale) of UTF-8 text.
std::string to_lower(std::string_view text);

}  // namespace ondrel::util
