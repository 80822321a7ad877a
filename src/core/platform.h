// Platform discovery: the installed 1C:Enterprise builds and what each can run (designer, ibcmd,
// rac), the choice of a build for a job, the infobase-list locations, the .hbk help files and a
// short host summary. Read-only; every call scans the file system afresh.
#pragma once
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondrel::core {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline constexpr std::string_view CAP_DESIGNER = "designer";
inline constexpr std::string_view CAP_IBCMD = "ibcmd";
inline constexpr std::string_view CAP_RAC = "rac";
inline constexpr std::array<std::string_view, 3> CAPABILITIES = {CAP_DESIGNER, CAP_IBCMD, CAP_RAC};

// One installed build.
struct PlatformInstall {
  std::string version;  // four dot-separated numbers, as the directory is named
  fs::path bin_dir;     // the directory holding the executables
  std::optional<fs::path> thick;  // 1cv8
  std::optional<fs::path> ibcmd;
  std::optional<fs::path> rac;

  // The capabilities whose executable is present, in the order designer, ibcmd, rac.
  std::vector<std::string> capabilities() const;
  bool can(std::string_view capability) const;
  // version, bin_dir, thick, ibcmd, rac (text or null), capabilities.
  json as_dict() const;

  bool operator==(const PlatformInstall&) const = default;
};

// Looks an environment variable up; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Where discovery looks. The host's own come from host_sources(); tests pass their own trees.
struct DiscoverySources {
  std::string os_name;                  // "windows" or "linux"
  std::vector<fs::path> platform_roots; // scanned in order; a later root wins a version
  std::vector<fs::path> ibases_candidates;
};

// "windows" on Windows, "linux" everywhere else.
std::string current_os();

// The fixed search roots of os_name (Windows: <ProgramW6432|ProgramFiles|ProgramFiles(x86)>/1cv8).
std::vector<fs::path> platform_roots(const std::string& os_name, const EnvLookup& env);
// The infobase-list paths of os_name, in order (Windows: under APPDATA, ALLUSERSPROFILE; else home).
std::vector<fs::path> ibases_candidates(const std::string& os_name, const EnvLookup& env, const fs::path& home);
// This host's sources: current_os(), the process environment and the user's home directory.
DiscoverySources host_sources();

// The executable's file name on os_name: name, plus ".exe" on Windows.
std::string exe_name(std::string_view name, const std::string& os_name);

// True when a is a newer version than b (numeric comparison, component by component).
bool version_newer(std::string_view a, std::string_view b);

// Every build under the roots, newest first. Throws fs errors for a root that cannot be listed.
std::vector<PlatformInstall> find_platforms(const DiscoverySources& sources);
std::vector<PlatformInstall> find_platforms();

// The build for a job: by version text prefix (capability ignored), else the newest that can do
// `capability`, else the newest; none when nothing fits. Scans the host when installs is none.
std::optional<PlatformInstall> select_platform(const std::optional<std::string>& version = std::nullopt,
                                               const std::optional<std::vector<PlatformInstall>>& installs = std::nullopt,
                                               const std::optional<std::string>& capability = std::nullopt);

// The infobase-list candidates that exist as regular files, in order.
std::vector<fs::path> ibases_files(const DiscoverySources& sources);
std::vector<fs::path> ibases_files();

// .hbk files directly in bin_dir, or in every build's bin_dir (newest first); names sorted
// within a directory, suffix matched ignoring case on Windows.
std::vector<fs::path> find_hbk(const std::optional<fs::path>& bin_dir, const DiscoverySources& sources);
std::vector<fs::path> find_hbk(const std::optional<fs::path>& bin_dir = std::nullopt);

// "major.minor.patch" of the first interpreter that answers --version, or none.
std::optional<std::string> python_version(const std::vector<std::string>& interpreters);

// os, platform, arch, hostname, python (the version of python3 or python on PATH, null when none).
json host_summary();

}  // namespace ondrel::core
