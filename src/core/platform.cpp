/*
 * Finds installed 1C:Enterprise builds by scanning each root for directories named with four
 * dot-separated numbers, then probing their bin directory for 1cv8, ibcmd and rac. The same
 * sources drive the infobase-list and .hbk lookups. host_sources gathers the host's roots and list
 * paths from the environment and the home directory, and each public overload that takes no
 * sources calls it afresh. Builds are keyed by version so a later root wins, then sorted newest
 * first by numeric comparison of components; select_platform and find_hbk rely on that order.
 * host_summary adds the OS, architecture and hostname, plus a Python version obtained by running
 * interpreters through proc::run.
 */
#include "core/platform.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <regex>

#include "core/proc.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif
#endif

namespace ondrel::core {

namespace {

bool is_version_name(const std::string& name) {
  int groups = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    // An empty group covers a leading dot, a doubled dot, a trailing dot and the empty name.
    if (i == start) return false;
    ++groups;
    if (i == name.size()) return groups == 4;
    // A fifth group is refused here, before any of its digits are read.
    if (name[i] != '.' || groups == 4) return false;
    ++i;
  }
}

// Always returns at least one part. "1..2" gives "1", "", "2", and an empty text gives a single
// empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Compares two runs of decimal digits as numbers of any length.
int compare_numbers(std::string_view a, std::string_view b) {
  // Leading zeros are dropped and an all-zero run becomes empty, so "000" equals "0" and "007"
  // equals "7". After stripping, the longer run is the bigger number ("10" beats "9"), and runs of
  // equal length compare as text, which for digits is numeric order.
  auto strip = [](std::string_view s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
}

// An error while checking, such as an unreadable parent directory, counts as absent rather than
// throwing.
std::optional<fs::path> existing(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return path;
  return std::nullopt;
}

// Compares only the last four characters. When ignore_case is set they are lowered byte by byte,
// so "HELP.HBK" matches then but not otherwise.
bool ends_with_hbk(const std::string& name, bool ignore_case) {
  if (name.size() < 4) return false;
  std::string suffix = name.substr(name.size() - 4);
  if (ignore_case) {
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return suffix == ".hbk";
}

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// Returns an empty path when no source gives a home directory. ibases_candidates turns an empty
// path into no list paths at all.
fs::path home_directory() {
#ifdef _WIN32
  if (auto profile = process_env("USERPROFILE"); profile && !profile->empty()) return *profile;
  return {};
#else
  if (auto home = process_env("HOME"); home && !home->empty()) return *home;
  // When HOME is unset or empty, falls back to the password-database entry of the real user id.
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
#endif
}

}  // namespace

std::vector<std::string> PlatformInstall::capabilities() const {
  std::vector<std::string> result;
  if (thick) result.emplace_back(CAP_DESIGNER);
  if (ibcmd) result.emplace_back(CAP_IBCMD);
  if (rac) result.emplace_back(CAP_RAC);
  return result;
}

// Any name other than the three capability constants is never available.
bool PlatformInstall::can(std::string_view capability) const {
  if (capability == CAP_DESIGNER) return thick.has_value();
  if (capability == CAP_IBCMD) return ibcmd.has_value();
  if (capability == CAP_RAC) return rac.has_value();
  return false;
}

json PlatformInstall::as_dict() const {
  // Missing executables become JSON null rather than an empty string.
  auto text = [](const std::optional<fs::path>& p) { return p ? json(p->string()) : json(nullptr); };
  json out = json::object();
  out["version"] = version;
  out["bin_dir"] = bin_dir.string();
  out["thick"] = text(thick);
  out["ibcmd"] = text(ibcmd);
  out["rac"] = text(rac);
  out["capabilities"] = capabilities();
  return out;
}

std::string current_os() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

// On Windows the roots come from the environment, and a directory named by two of the variables
// appears twice. find_platforms absorbs such duplicates because it keys builds by version. Other
// systems get fixed roots whose existence is checked later.
std::vector<fs::path> platform_roots(const std::string& os_name, const EnvLookup& env) {
  if (os_name == "windows") {
    std::vector<fs::path> roots;
    for (const char* name : {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)"}) {
      if (auto value = env(name); value && !value->empty()) roots.push_back(fs::path(*value) / "1cv8");
    }
    return roots;
  }
  return {"/opt/1cv8/x86_64", "/opt/1cv8/i386", "/opt/1C/v8.3/x86_64", "/opt/1C/v8.3/i386"};
}

std::vector<fs::path> ibases_candidates(const std::string& os_name, const EnvLookup& env, const fs::path& home) {
  std::vector<fs::path> paths;
  if (os_name == "windows") {
    for (const char* name : {"APPDATA", "ALLUSERSPROFILE"}) {
      if (auto value = env(name); value && !value->empty()) {
        paths.push_back(fs::path(*value) / "1C" / "1CEStart" / "ibases.v8i");
      }
    }
    return paths;
  }
  if (home.empty()) return paths;  // no home: nothing to read (never a path relative to our cwd)
  // Both per-user locations are listed in this order. ibases_files later keeps only those that
  // exist.
  paths.push_back(home / ".1C" / "1cestart" / "ibases.v8i");
  paths.push_back(home / ".1cv8" / "1C" / "1cestart" / "ibases.v8i");
  return paths;
}

// Reads the real environment through process_env on every call; nothing is cached.
DiscoverySources host_sources() {
  const std::string os_name = current_os();
  return {os_name, platform_roots(os_name, process_env), ibases_candidates(os_name, process_env, home_directory())};
}

std::string exe_name(std::string_view name, const std::string& os_name) {
  return std::string(name) + (os_name == "windows" ? ".exe" : "");
}

// A strict ordering, because equal versions are never newer than each other, which makes it a
// valid std::sort comparator. When every shared part ties, more parts is newer: "8.3.1" is newer
// than "8.3". Parts "01" and "1" tie.
bool version_newer(std::string_view a, std::string_view b) {
  const auto pa = split_dots(a);
  const auto pb = split_dots(b);
  for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    const int c = compare_numbers(pa[i], pb[i]);
    if (c != 0) return c > 0;
  }
  return pa.size() > pb.size();
}

std::vector<PlatformInstall> find_platforms(const DiscoverySources& sources) {
  std::map<std::string, PlatformInstall> by_version;
  for (const auto& root : sources.platform_roots) {
    std::error_code ec;
    // A missing root, or one whose type cannot be read, is skipped quietly. Only listing an
    // existing directory may throw.
    if (!fs::is_directory(root, ec)) continue;
    for (const auto& entry : fs::directory_iterator(root)) {  // an unreadable root throws
      const std::string name = entry.path().filename().string();
      // Passing ec makes an entry whose type cannot be read count as no directory, so it is
      // skipped instead of throwing.
      if (!is_version_name(name) || !entry.is_directory(ec)) continue;
      const fs::path bin = entry.path() / "bin";
      PlatformInstall install;
      install.version = name;
      // Falls back to the version directory itself when it has no bin subdirectory.
      install.bin_dir = fs::is_directory(bin, ec) ? bin : entry.path();
      install.thick = existing(install.bin_dir / exe_name("1cv8", sources.os_name));
      install.ibcmd = existing(install.bin_dir / exe_name("ibcmd", sources.os_name));
      install.rac = existing(install.bin_dir / exe_name("rac", sources.os_name));
      if (!install.thick && !install.ibcmd) continue;  // rac alone is not a build
      by_version[name] = std::move(install);           // a later root wins
    }
  }
  std::vector<PlatformInstall> result;
  for (auto& [version, install] : by_version) result.push_back(std::move(install));
  std::sort(result.begin(), result.end(),
            [](const PlatformInstall& a, const PlatformInstall& b) { return version_newer(a.version, b.version); });
  return result;
}

std::vector<PlatformInstall> find_platforms() { return find_platforms(host_sources()); }

std::optional<PlatformInstall> select_platform(const std::optional<std::string>& version,
                                               const std::optional<std::vector<PlatformInstall>>& installs,
                                               const std::optional<std::string>& capability) {
  // Copies the supplied list, or scans the host when none is given. An empty supplied list returns
  // none without any scan.
  const std::vector<PlatformInstall> builds = installs ? *installs : find_platforms();
  if (builds.empty()) return std::nullopt;
  if (version && !version->empty()) {
    // An explicitly requested build is returned even without the capability: the caller explains.
    for (const auto& build : builds) {
      if (build.version.starts_with(*version)) return build;
    }
    return std::nullopt;
  }
  if (capability) {
    for (const auto& build : builds) {
      // Builds are newest first, so the first build that can do the capability is the newest one.
      if (build.can(*capability)) return build;
    }
    return std::nullopt;
  }
  return builds.front();
}

std::vector<fs::path> ibases_files(const DiscoverySources& sources) {
  std::vector<fs::path> files;
  for (const auto& candidate : sources.ibases_candidates) {
    std::error_code ec;
    // Passing ec makes a candidate whose type cannot be read count as absent rather than throw.
    if (fs::is_regular_file(candidate, ec)) files.push_back(candidate);
  }
  return files;
}

std::vector<fs::path> ibases_files() { return ibases_files(host_sources()); }

std::vector<fs::path> find_hbk(const std::optional<fs::path>& bin_dir, const DiscoverySources& sources) {
  std::vector<fs::path> dirs;
  if (bin_dir) {
    dirs.push_back(*bin_dir);
  } else {
    // Builds come newest first, so their help files do too.
    for (const auto& build : find_platforms(sources)) dirs.push_back(build.bin_dir);
  }
  const bool ignore_case = sources.os_name == "windows";
  std::vector<fs::path> result;
  for (const auto& dir : dirs) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    std::vector<fs::path> found;
    // Unlike the directory test above, listing a directory that exists but cannot be read throws.
    for (const auto& entry : fs::directory_iterator(dir)) {
      // Only files: a directory that happens to end in .hbk is no help file.
      if (ends_with_hbk(entry.path().filename().string(), ignore_case) && entry.is_regular_file(ec)) {
        found.push_back(entry.path());
      }
    }
    // Sorts by the bytes of the file name, so within one directory names starting with uppercase
    // letters come before lowercase ones.
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    result.insert(result.end(), found.begin(), found.end());
  }
  return result;
}

std::vector<fs::path> find_hbk(const std::optional<fs::path>& bin_dir) { return find_hbk(bin_dir, host_sources()); }

std::optional<std::string> python_version(const std::vector<std::string>& interpreters) {
  // The pattern takes the first major.minor or major.minor.patch found anywhere in the output. A
  // missing patch becomes 0, so "Python 3.12" gives "3.12.0".
  static const std::regex VERSION(R"((\d+)\.(\d+)(?:\.(\d+))?)");
  for (const auto& interpreter : interpreters) {
    proc::RunOptions options;
    // Each interpreter gets at most 15 seconds, which bounds how long a hung one can delay the
    // summary.
    options.timeout = 15;
    proc::RunResult result;
    try {
      result = proc::run({interpreter, "--version"}, options);
    } catch (const std::exception&) {
      // A start failure that proc::run throws for is treated like a missing interpreter, and the
      // next name is tried.
      continue;
    }
    // A nonzero exit, a timeout or a program that could not be found moves on to the next name.
    if (!result.success) continue;
    std::smatch match;
    if (std::regex_search(result.output, match, VERSION)) {
      return match[1].str() + "." + match[2].str() + "." + (match[3].matched ? match[3].str() : "0");
    }
  }
  return std::nullopt;
}

json host_summary() {
  json out = json::object();
  out["os"] = current_os();
#ifdef _WIN32
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  // Any architecture other than AMD64 and ARM64 is reported as x86.
  const std::string arch = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "AMD64"
                           : info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "ARM64"
                                                                                         : "x86";
  // GetVersionEx lies to unmanifested programs; ntdll's RtlGetVersion tells the real release.
  RTL_OSVERSIONINFOW version{};
  // RtlGetVersion needs the structure size filled in before the call. If the function cannot be
  // found, the version fields stay zero.
  version.dwOSVersionInfoSize = sizeof version;
  using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    if (auto get_version = reinterpret_cast<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion"))) {
      get_version(&version);
    }
  }
  const std::string release = std::to_string(version.dwMajorVersion);
  const std::string details = release + "." + std::to_string(version.dwMinorVersion) + "." +
                              std::to_string(version.dwBuildNumber);
  out["platform"] = "Windows-" + release + "-" + details + "-" + arch;
  out["arch"] = arch;
  char name[256] = {};
  DWORD size = sizeof name;
  // On success, size is updated to the number of characters written without the terminating NUL,
  // so the string takes exactly the name.
  GetComputerNameExA(ComputerNameDnsHostname, name, &size);
  out["hostname"] = std::string(name, size);
  // On Windows "python" is tried before "python3"; other systems try them the other way round.
  const std::vector<std::string> interpreters = {"python", "python3"};
#else
  utsname uts{};
  ::uname(&uts);
  // Built as system-release-machine, with the glibc version appended on glibc systems.
  std::string platform = std::string(uts.sysname) + "-" + uts.release + "-" + uts.machine;
#ifdef __GLIBC__
  platform += std::string("-with-glibc") + ::gnu_get_libc_version();
#endif
  out["platform"] = platform;
  out["arch"] = uts.machine;
  out["hostname"] = uts.nodename;
  const std::vector<std::string> interpreters = {"python3", "python"};
#endif
  const auto python = python_version(interpreters);
  out["python"] = python ? json(*python) : json(nullptr);
  return out;
}

}  // namespace ondrel::core
