/*
 * A hand-written UTF-8 codec. decode_utf8 reads one code point, and on any fault it returns
 * INVALID_UTF8 after moving just one byte. is_valid_utf8 and sanitize_utf8 are built on that
 * behavior, and append_utf8 encodes in the other direction.
 */
#include "util/utf8.h"

namespace ondrel::util {

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // pos must be below text.size(), because the lead byte is read without a bounds check.
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  // C0 and C1 are excluded because they can only start overlong two-byte forms; F5 and above would
  // exceed U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return INVALID_UTF8;
  }
  if (pos + length > text.size()) {
    ++pos;
    return INVALID_UTF8;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    // Advancing by only one byte lets the next byte be decoded again as a possible lead byte.
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return INVALID_UTF8;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  // This rejects overlong forms (for example, E0 80 80 decodes to 0, which is below 0x800), values
  // above U+10FFFF and surrogates.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return INVALID_UTF8;
  }
  pos += length;
  return cp;
}

// No range check is made here; callers pass values up to U+10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (decode_utf8(text, pos) == INVALID_UTF8) return false;
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = decode_utf8(text, pos);
    if (cp == INVALID_UTF8) {
      // One U+FFFD is written per invalid byte. A truncated E2 82 therefore yields two, because
      // the lone 82 fails again as a lead byte.
      append_utf8(out, 0xFFFD);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace ondrel::util
