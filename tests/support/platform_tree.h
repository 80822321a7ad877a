// Temporary trees for discovery tests: a scratch directory removed at the end, fake 1C platform
// builds (executables and .hbk files in bin or flat layouts) and fake homes with infobase lists.
#pragma once
#include <filesystem>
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

// One fake build under a search root.
struct FakeBuild {
  std::string version;                // the directory name, e.g. 8.3.25.1257
  bool designer = false;              // 1cv8
  bool ibcmd = false;
  bool rac = false;
  bool bin_layout = true;             // executables in <version>/bin, else in <version>
  std::vector<std::string> hbk;       // .hbk file names placed beside the executables
  std::string exe_suffix;             // ".exe" for a Windows-style tree
};

// Lays the build out under root and returns the directory holding its executables.
fs::path add_build(const fs::path& root, const FakeBuild& build);

}  // namespace ondrel::testing
