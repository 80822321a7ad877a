/*
 * Serialises ordered JSON by hand. write_value recurses through objects and arrays, write_string
 * escapes text after decoding it into code points, and write_number prints floats through
 * float_repr. dump_line and dump_indented differ only in the indent they pass and, for dump_line,
 * the ensure_ascii choice.
 */
#include "util/json_text.h"

#include <cmath>

#include "util/py_format.h"
#include "util/utf8.h"

namespace ondrel::util {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

// A JSON string: quote, backslash and control characters escaped; non-ASCII as UTF-8 or,
// with ensure_ascii, as \uXXXX (surrogate pairs beyond the BMP). Invalid UTF-8 becomes U+FFFD.
void write_string(std::string& out, const std::string& text, bool ensure_ascii) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    // start keeps the first byte of the character, so that without ensure_ascii its original UTF-8
    // bytes are copied unchanged.
    const std::size_t start = pos;
    const char32_t cp = decode_utf8(text, pos);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20) {
      append_u_escape(out, cp);
    } else if (cp == 0x7F && ensure_ascii) {
      append_u_escape(out, cp);
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp == INVALID_UTF8) {
      if (ensure_ascii) {
        append_u_escape(out, 0xFFFD);
      } else {
        append_utf8(out, 0xFFFD);
      }
    } else if (!ensure_ascii) {
      out.append(text, start, pos - start);
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      // This builds a surrogate pair. U+1F600 gives v 0xF600, a high half of 0xD800 | 0x3D =
      // 0xD83D and a low half of 0xDC00 | 0x200 = 0xDE00.
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out += '"';
}

void write_number(std::string& out, double value) {
  // Non-finite values are written as the bare words NaN, Infinity and -Infinity.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
  } else {
    out += float_repr(value);
  }
}

// indent < 0: one line with ", " between items; otherwise one item per line.
void write_value(std::string& out, const json& value, bool ensure_ascii, int indent, int depth) {
  const auto line_break = [&](int level) {
    out += '\n';
    // With dump_indented this is two blanks per level, so an item at level 2 starts after 4
    // blanks.
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  switch (value.type()) {
    case json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        // The separator goes before every item but the first. In indented form the line break
        // follows it, which leaves "," at the end of each line.
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) line_break(depth + 1);
        write_string(out, key, ensure_ascii);
        out += ": ";
        write_value(out, item, ensure_ascii, indent, depth + 1);
      }
      if (indent >= 0) line_break(depth);
      out += '}';
      return;
    }
    case json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) line_break(depth + 1);
        write_value(out, item, ensure_ascii, indent, depth + 1);
      }
      if (indent >= 0) line_break(depth);
      out += ']';
      return;
    }
    case json::value_t::string: write_string(out, value.get_ref<const std::string&>(), ensure_ascii); return;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    // Signed and unsigned integers are read as their own types, so values above the int64 range
    // print without wrapping.
    case json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case json::value_t::number_float: write_number(out, value.get<double>()); return;
    // Binary and discarded values print as null, the same as a real null.
    case json::value_t::binary:
    case json::value_t::null:
    case json::value_t::discarded: out += "null"; return;
  }
}

}  // namespace

std::string dump_line(const json& value, bool ensure_ascii) {
  std::string out;
  write_value(out, value, ensure_ascii, -1, 0);
  return out;
}

std::string dump_indented(const json& value) {
  std::string out;
  write_value(out, value, false, 2, 0);
  return out;
}

}  // namespace ondrel::util
