// Small text helpers shared by the command builders and tools.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::util {

// The items with `separator` between them.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// ASCII letters lower-cased; every other byte (UTF-8 included) kept.
std::string lower_ascii(std::string text);

}  // namespace ondrel::util
