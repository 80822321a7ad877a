// Metadata object names to files of a hierarchical configuration dump: the kind table (dump
// folder, Russian and English aliases), the name forms agents use (Документ.X, Documents.X,
// Document.X, Documents/X/...), and an object's description file plus everything in its directory.
// Only ever reads the dump it is given.
#pragma once
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondrel::core {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// A name that cannot be turned into dump paths.
class UnknownObject : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The 44 object folders of a dump.
const std::set<std::string>& FOLDERS();

// The folder for a kind in any of its forms; UnknownObject "unknown metadata kind: '<kind>'".
std::string resolve_folder(const std::string& kind);

// (folder, object name) of a name in dotted or path form; UnknownObject, also for an empty object
// part (`Документ..`), which would address the kind's whole folder.
std::pair<std::string, std::string> split_name(const std::string& name);

// Description file (if present), then every file below the object directory in path order; with
// must_exist false exactly the two paths, untouched disk. UnknownObject.
std::vector<fs::path> object_paths(const fs::path& root, const std::string& name, bool must_exist = true);

// The file sets of several names, repeats dropped (first kept), and the problems met.
std::pair<std::vector<fs::path>, std::vector<std::string>> expand(const fs::path& root,
                                                                  const std::vector<std::string>& names,
                                                                  bool must_exist = true);

// {object, folder, name, xml, dir, files}; UnknownObject for a name it cannot split.
json describe_object(const fs::path& root, const std::string& name);

}  // namespace ondrel::core
