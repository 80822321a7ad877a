/*
 * Renders a byte string as a quoted literal in Python's repr style. It walks the text one UTF-8
 * code point at a time with decode_utf8. Printable characters pass through as their original
 * bytes, and everything else becomes a backslash escape. quoted_list applies the same form to each
 * item.
 */
#include "util/quoted.h"

#include <unicode/uchar.h>

#include "util/utf8.h"

namespace ondrel::util {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_hex(std::string& out, char prefix, char32_t value, int digits) {
  out += '\\';
  out += prefix;
  // Hex digits are written most significant first; for example, 0x7F with two digits gives \x7f.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

// Printable as the quoted form understands it: no control, format, surrogate, private-use,
// unassigned or separator character, except the plain blank.
bool is_printable(char32_t cp) {
  // Tab, newline and carriage return never reach this check because they are escaped first, so DEL
  // and the other ASCII controls end up as \x escapes.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return false;
    default: return true;
  }
}

}  // namespace

std::string quoted(std::string_view value) {
  const bool has_single = value.find('\'') != std::string_view::npos;
  const bool has_double = value.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid an escape, that is, when the text has a single
  // quote and no double quote.
  const char quote = has_single && !has_double ? '"' : '\'';

  std::string out;
  out.reserve(value.size() + 2);
  out += quote;
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t start = pos;
    const char32_t cp = decode_utf8(value, pos);
    if (cp == INVALID_UTF8) {
      // An undecodable byte shows as the lone surrogate a file-system decoder maps it to.
      append_hex(out, 'u', 0xDC00 | static_cast<unsigned char>(value[start]), 4);
    } else if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      // Only the chosen quote character is escaped; the other kind of quote passes through as
      // printable.
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (is_printable(cp)) {
      out.append(value, start, pos - start);
    } else if (cp <= 0xFF) {
      append_hex(out, 'x', cp, 2);
    } else if (cp <= 0xFFFF) {
      append_hex(out, 'u', cp, 4);
    } else {
      append_hex(out, 'U', cp, 8);
    }
  }
  out += quote;
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += util::quoted(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace ondrel::util
