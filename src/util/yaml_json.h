// Bridges the YAML reader and the JSON values the rest of the system works with: a loaded YAML
// value becomes an ordered JSON value that `to_yaml` writes back as the same data.
#pragma once
#include <nlohmann/json.hpp>

#include "util/yaml_load.h"

namespace ondrel::util {

using json = nlohmann::ordered_json;

// Mappings keep their key order; keys that are not text take their YAML spelling (1, true, null);
// timestamps and integers beyond 64 bits become their text as written.
json yaml_to_json(const YamlValue& value);

}  // namespace ondrel::util
