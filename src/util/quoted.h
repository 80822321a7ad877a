// The quoted form of values inside messages: 'x', or "x" when x holds a single quote and no
// double quote; backslashes doubled, non-printable characters escaped.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::util {

std::string quoted(std::string_view value);
// Exact-match overloads, so that an unqualified call with a std::string never picks std::quoted.
inline std::string quoted(const std::string& value) { return quoted(std::string_view(value)); }
inline std::string quoted(const char* value) { return quoted(std::string_view(value)); }

// "['a', 'b']": each item in quoted form, ", " between, in square brackets.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace ondrel::util
