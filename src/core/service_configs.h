// The registry of configuration exports for the `onec` server: etc/onec.configs.yaml. Owns its
// format (a mapping whose `configs` lists `name`/`path` entries, two older shapes accepted on
// reading) and its rewrites, which keep every other key and write UTF-8 YAML in block style.
#pragma once
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace ondrel::core {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The file cannot be read or does not hold a mapping; the calls that meet it fail with this.
class OnecConfigsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole document; an empty mapping when the file is missing, empty or null. A leading
// byte-order mark is accepted. Throws OnecConfigsError (unreadable, not YAML, not a mapping).
json load_onec_configs(const fs::path& path);

// The `configs` entries in canonical form, as copies: a mapping becomes `name: <key>`,
// `path: <value>` entries in its order; a text item becomes `path: <text>`; mapping items stay;
// other items are dropped; anything else under `configs` gives an empty list.
json _configs_as_list(const json& doc);

// Loads the document, lets `change` alter it and writes it back whole (created with its parent
// directory when missing), serialised against every other rewrite in this process.
void rewrite_onec_configs(const fs::path& path, const std::function<void(json& doc)>& change);

// Replaces the path of the first entry named `slug` (action "updated") or appends a new entry
// (action "added"); stores the list in canonical form. Returns action, slug, path, configs.
json upsert_onec_config(const fs::path& path, const std::string& slug, const std::string& config_path);

// The registered entries in canonical form.
json list_onec_configs(const fs::path& path);

}  // namespace ondrel::core
