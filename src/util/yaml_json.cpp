/*
 * Converts a loaded YamlValue tree into nlohmann ordered_json by recursion. Sequences become
 * arrays and mappings become objects in entry order, with keys that are not text reduced to the
 * text a YAML writer would give them.
 */
#include "util/yaml_json.h"

#include <cerrno>
#include <cstdlib>

namespace ondrel::util {
namespace {

// The key as a YAML document would spell it in plain style.
std::string key_text(const YamlValue& key) {
  switch (key.kind) {
    case YamlValue::Kind::Null: return "null";
    case YamlValue::Kind::Bool: return key.boolean ? "true" : "false";
    // An integer beyond int64 keeps its text as written.
    case YamlValue::Kind::Int: return key.int_overflow ? key.text : std::to_string(key.integer);
    case YamlValue::Kind::Str:
    case YamlValue::Kind::Timestamp: return key.text;
    // Float keys go through str(); for example, 1.5 gives "1.5" and infinity gives "inf".
    default: return key.str();
  }
}

// An integer beyond int64: as unsigned when it fits, else its digits as text.
json oversized_int(const std::string& digits) {
  // Text with a sign stays a string, since strtoull would accept a leading minus and wrap the
  // value.
  if (!digits.empty() && digits[0] != '-' && digits[0] != '+') {
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits.c_str(), &end, 10);
    // The number must use every character and must not overflow, so text containing underscores
    // stays a string.
    if (errno == 0 && end && *end == '\0') return json(static_cast<std::uint64_t>(value));
  }
  return json(digits);
}

}  // namespace

json yaml_to_json(const YamlValue& value) {
  switch (value.kind) {
    case YamlValue::Kind::Null: return json(nullptr);
    case YamlValue::Kind::Bool: return json(value.boolean);
    case YamlValue::Kind::Int: return value.int_overflow ? oversized_int(value.text) : json(value.integer);
    case YamlValue::Kind::Float: return json(value.real);
    case YamlValue::Kind::Str:
    case YamlValue::Kind::Timestamp: return json(value.text);
    case YamlValue::Kind::Seq: {
      json out = json::array();
      for (const auto& item : value.items) out.push_back(yaml_to_json(item));
      return out;
    }
    case YamlValue::Kind::Map: {
      json out = json::object();
      // Keys whose text matches, such as 1 and "1", share one member: it keeps the first key's
      // position and takes the later value.
      for (const auto& [key, item] : value.entries) out[key_text(key)] = yaml_to_json(item);
      return out;
    }
  }
  return json(nullptr);
}

}  // namespace ondrel::util
