/*
 * Loads and rewrites the YAML registry of configuration exports as ordered JSON, converting
 * through the util YAML loader and writer. Each rewrite runs load, change and write under one
 * process-wide mutex and replaces the file atomically through a temporary sibling. Readers
 * normalise the configs key through _configs_as_list, so upsert and list both work on name/path
 * entries whatever older shape the file holds.
 */
#include "core/service_configs.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define ONDREL_GETPID _getpid
#else
#include <unistd.h>
#define ONDREL_GETPID getpid
#endif

#include "util/atomic_file.h"
#include "util/yaml_json.h"
#include "util/yaml_load.h"
#include "util/yaml_output.h"

namespace ondrel::core {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr fs::perms NEW_FILE_MODE = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read;

// One lock for every read-modify-write of the file in this process (the tools run on worker
// threads, and a rewrite that overlaps another would lose its change).
std::mutex& rewrite_mutex() {
  // Built on first use, so the lock exists before any caller reaches it.
  static std::mutex mutex;
  return mutex;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    throw OnecConfigsError("cannot read " + path.string() + ": " + ec.message());
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw OnecConfigsError("cannot read " + path.string());
  return text.str();
}

// A temporary name of its own per rewrite, so that writers of other processes do not share one.
fs::path temp_sibling(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  // Example: for etc/onec.configs.yaml in process 4120, the third rewrite uses
  // etc/onec.configs.yaml.4120-2.tmp; the counter keeps names distinct between threads of one
  // process.
  tmp += "." + std::to_string(ONDREL_GETPID()) + "-" + std::to_string(counter++) + ".tmp";
  return tmp;
}

void write_document(const fs::path& path, const json& doc) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // An existing regular file keeps its permissions; a missing one, or a status error, gets 0644.
  const fs::perms mode = !ec && fs::is_regular_file(status) ? status.permissions() : NEW_FILE_MODE;
  util::write_file_atomic(path, util::to_yaml(doc), mode, temp_sibling(path));
}

json entry(const json& name, const json& path) {
  json out = json::object();
  out["name"] = name;
  out["path"] = path;
  return out;
}

}  // namespace

json load_onec_configs(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return json::object();
  std::string text = read_text(path);
  if (text.starts_with(UTF8_BOM)) text.erase(0, UTF8_BOM.size());
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
  util::YamlValue doc;
  try {
    doc = util::load_yaml(text, path.string());
  } catch (const util::YamlLoadError& e) {
    throw OnecConfigsError(e.what());
  }
  if (doc.is_null()) return json::object();
  if (doc.kind != util::YamlValue::Kind::Map) {
    throw OnecConfigsError(path.string() + ": the top level is a " + doc.type_name() + ", not a mapping");
  }
  return util::yaml_to_json(doc);
}

json _configs_as_list(const json& doc) {
  json out = json::array();
  // A non-object document or one without configs yields an empty array, not an error.
  if (!doc.is_object() || !doc.contains("configs")) return out;
  const json& configs = doc.at("configs");
  if (configs.is_object()) {
    // Example: configs: {erp: /x/erp.cf} becomes [{name: erp, path: /x/erp.cf}], with keys in file
    // order because json is ordered_json.
    for (const auto& [name, path] : configs.items()) out.push_back(entry(name, path));
  } else if (configs.is_array()) {
    for (const auto& item : configs) {
      if (item.is_object()) {
        out.push_back(item);
      } else if (item.is_string()) {
        out.push_back(json{{"path", item}});
      }
    }
  }
  return out;
}

void rewrite_onec_configs(const fs::path& path, const std::function<void(json& doc)>& change) {
  // The lock covers load, change and write together; releasing it between them would let another
  // rewrite read the old file and overwrite this one's change.
  std::lock_guard lock(rewrite_mutex());
  json doc = load_onec_configs(path);
  change(doc);
  write_document(path, doc);
}

json upsert_onec_config(const fs::path& path, const std::string& slug, const std::string& config_path) {
  std::string action;
  json configs;
  rewrite_onec_configs(path, [&](json& doc) {
    configs = _configs_as_list(doc);
    action = "added";
    // Only the first entry whose name is a string equal to slug is updated; later duplicates stay
    // unchanged.
    for (auto& item : configs) {
      const auto name = item.find("name");
      if (name != item.end() && name->is_string() && name->get_ref<const std::string&>() == slug) {
        item["path"] = config_path;
        action = "updated";
        break;
      }
    }
    if (action == "added") configs.push_back(entry(slug, config_path));
    // The whole list is written back in canonical form, so a file in mapping or text-item shape is
    // converted on its first upsert.
    doc["configs"] = configs;
  });
  json out = json::object();
  out["action"] = action;
  out["slug"] = slug;
  out["path"] = config_path;
  out["configs"] = configs;
  return out;
}

json list_onec_configs(const fs::path& path) { return _configs_as_list(load_onec_configs(path)); }

}  // namespace ondrel::core
