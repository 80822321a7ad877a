// The YAML 1.1 implicit resolution of plain scalars, as a safe-loading reader applies it:
// which tag a plain scalar gets, and its value for the tags that carry one.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::util {

enum class YamlTag { Str, Null, Bool, Int, Float, Timestamp, Merge, Value };

// The tag a YAML 1.1 reader gives a plain scalar with this text.
YamlTag resolve_plain(std::string_view text);

// True when a plain scalar with this text could read back as anything but this text: the
// YAML 1.1 tags above, plus the YAML 1.2 core forms (0o17, 1e3) and the 1.1 words y and n.
bool plain_is_ambiguous(std::string_view text);

// The value of a scalar resolved as Bool (yes/true/on in any listed capitalisation → true).
bool yaml_bool_value(std::string_view text);

// The value of a scalar resolved as Int (underscores, 0b, 0x, leading-0 octal, base 60);
// nullopt when it does not fit in 64 bits; std::invalid_argument when no digits follow a prefix
// (0x_, 0b_), which the pattern lets through.
std::optional<std::int64_t> yaml_int_value(std::string_view text);

// The value of a scalar resolved as Float (.inf, .nan, base 60, underscores).
double yaml_float_value(std::string_view text);

}  // namespace ondrel::util
