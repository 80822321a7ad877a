// Temporary trees for discovery tests: a scratch directory removed at the end, fake 1C platform
// builds (executables and .hbk files in bin or flat layouts) and fake homes with infobase lists.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::testing {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempTree {
 public:
  explicit TempTree(std::string_view prefix = "ondrel-test");
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

// Writes bytes to path (parents created); executable adds the owner/group/other execute bits.
void write_file(const fs::path& path, std::string_view bytes, bool executable = false);
std::string read_file(const fs::path& path);

// One fake build under a search root, described fluently:
//   FakeBuild("8.3.24.1467").designer().ibcmd().rac().hbk({"1cv8_ru.hbk"})
struct FakeBuild {
  explicit FakeBuild(std::string version_name) : version(std::move(version_name)) {}
  FakeBuild& designer() { has_designer = true; return *this; }
  FakeBuild& ibcmd() { has_ibcmd = true; return *this; }
  FakeBuild& rac() { has_rac = true; return *this; }
  FakeBuild& flat() { bin_layout = false; return *this; }  // executables in <version>, not <version>/bin
  FakeBuild& hbk(std::vector<std::string> names) { hbk_files = std::move(names); return *this; }
  FakeBuild& windows() { exe_suffix = ".exe"; return *this; }
  // Executables become symbolic links to this program (e.g. the onec-emulator stand-in) instead
  // of small scripts that only echo their arguments.
  FakeBuild& program(fs::path path) { program_path = std::move(path); return *this; }

  std::string version;
  bool has_designer = false;
  bool has_ibcmd = false;
  bool has_rac = false;
  bool bin_layout = true;
  std::vector<std::string> hbk_files;
  std::string exe_suffix;
  fs::path program_path;
};

// Runs check in a forked child that has dropped to an unprivileged user (nobody) and returns its
// answer; for tests of permission failures, which root never meets. Requires running as root.
bool as_unprivileged_user(const std::function<bool()>& check);

// Lays the build out under root and returns the directory holding its executables.
fs::path add_build(const fs::path& root, const FakeBuild& build);

}  // namespace ondrel::testing
