// JSON text in the two styles the system writes: one line with ", " and ": " separators
// (audit log, secret store plaintext) and indented by two blanks (generated configuration files).
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace ondrel::util {

using json = nlohmann::ordered_json;

// One line, ", " / ": " separators, keys in order. With ensure_ascii, every non-ASCII character
// is written as \uXXXX (surrogate pairs beyond the BMP); otherwise as UTF-8.
std::string dump_line(const json& value, bool ensure_ascii = false);

// Indented by two blanks, ", " between items on one line is not used: "," then a line break;
// ": " after keys; non-ASCII as UTF-8; no final newline.
std::string dump_indented(const json& value);

}  // namespace ondrel::util
