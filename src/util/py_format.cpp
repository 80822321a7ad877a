/*
 * Formats a finite double the way Python's repr does. std::to_chars gives the shortest digits that
 * read back to the same value. The code then lays those digits out in fixed notation when the
 * decimal exponent is from -4 to 15, and in scientific notation otherwise.
 */
#include "util/py_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace ondrel::util {

std::string float_repr(double value) {
  std::string out;
  // signbit is used rather than value < 0, so negative zero comes out as -0.0.
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  if (value == 0.0) return out + "0.0";

  // Shortest round-trip digits and decimal exponent, from the scientific form "d.ddde±XX".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  // Example: 0.1 gives "1e-01", so digits is "1", exponent is -1 and point is 0; the fixed branch
  // then writes "0." followed by "1".
  const int point = exponent + 1;  // value = 0.<digits> * 10^point

  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      // Whole numbers are padded with zeros up to the point. For 20.0, digits is "2" and point is
      // 2, so one zero is added, then ".0".
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  // Example: 1e-05 has point -4, which falls outside the fixed range, so it arrives here and is
  // written as "1" plus "e-05".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int magnitude = std::abs(exponent);
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

}  // namespace ondrel::util
