// The tool result envelope: one YAML mapping, block style, keys in insertion order,
// non-ASCII as itself, and a string written plain only when a YAML 1.1 reader reads it back unchanged.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace ondrel::util {

using json = nlohmann::ordered_json;

// The YAML text of any JSON value (mapping, list or scalar); ends with a newline.
std::string to_yaml(const json& value);

// The YAML text of one mapping (the envelope's body).
std::string make_result(const json& data);

// "status: ok" followed by data's keys in order (data must be an object or null).
std::string ok(const json& data = json::object());

// "status: error", "error: <message>", then data's keys in order.
std::string error(const std::string& message, const json& data = json::object());

}  // namespace ondrel::util
