// The host's 1C environment as plain mappings for the discovery tools: platform builds, the
// infobases of the launcher's ibases.v8i lists (read, never connected to) and the .hbk help files.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform.h"

namespace ondrel::core {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// One [section] of an infobase list with its key=value lines (keys case-sensitive, last wins).
struct ListSection {
  std::string name;
  std::map<std::string, std::string> fields;
};

// The list file's text: UTF-8 (BOM skipped), else strict windows-1251, else UTF-8 with U+FFFD.
// Throws std::filesystem::filesystem_error when the file cannot be read.
std::string read_list_file(const fs::path& path);

// Every section of the text, in order; lines before the first section are ignored.
std::vector<ListSection> parse_list(std::string_view text);

// The key="value" pairs of a connection string; keys lower-cased, a later key replaces.
std::map<std::string, std::string> parse_connect(std::string_view connect);

// name, kind (file | server | unknown), target, srvr, ref, file.
json infobase_entry(const ListSection& section);

// The mapping form of every build, newest first.
json list_platforms(const DiscoverySources& sources);
json list_platforms();

// Entries of every list file in order, plus source; the first occurrence of a name wins.
json list_infobases(const DiscoverySources& sources);
json list_infobases();

// name, path, size of each .hbk file of every build (newest build first).
json list_hbk(const DiscoverySources& sources);
json list_hbk();

}  // namespace ondrel::core
