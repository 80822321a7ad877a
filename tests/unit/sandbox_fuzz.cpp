// Hostile relative paths from a seeded generator, thrown at the path check and at writes into an
// area whose neighbours and planted links lead out: whatever is accepted or refused, nothing
// beside the area may change.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/sandbox.h"
#include "platform_tree.h"
#include "util/base64.h"

namespace fs = std::filesystem;
namespace core = ondrel::core;
namespace support = ondrel::testing;

namespace {

// Path, type, size and content of every entry below `root` except `skip` and what lies below it.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const auto type = it->symlink_status().type();
    std::string description = std::to_string(static_cast<int>(type));
    if (type == fs::file_type::symlink) description += " -> " + fs::read_symlink(it->path()).string();
    if (type == fs::file_type::regular) description += " " + support::read_file(it->path());
    out[it->path().lexically_relative(root).generic_string()] = description;
  }
  return out;
}

class HostilePaths {
 public:
  explicit HostilePaths(std::uint32_t seed) : random_(seed) {}

  std::string next() {
    static const std::vector<std::string> segments = {
        "a", "Module.bsl", "Ext", "..", ".", "", "...", "..x", " ", "x.bsl.part", "out", "up", "root",
        "dangling.bsl", "loop", "back", "Victim.bsl", "Module.bsl.part", "Документ.xml", "\u202e.bsl", "C:", "c:x",
        "~", "%2e%2e", "..\\..", "\\\\", std::string("nul\0.bsl", 8), std::string(1, '\0'), std::string(300, 'L'),
        "a:b", "CON", "\xff\xfe", "\t", ".. ", " ..", "\u3000..",
    };
    static const std::vector<std::string> separators = {"/", "\\", "//", "\\\\", "/./", "\\.\\"};
    static const std::vector<std::string> prefixes = {"", "", "", "/", "\\", "\\\\host\\share\\", "//", "C:\\",
                                                      "c:", " ", "./", "../", "\u2003"};
    std::string path = pick(prefixes);
    const int count = 1 + static_cast<int>(random_() % 5);
    for (int i = 0; i < count; ++i) {
      if (i > 0) path += pick(separators);
      path += pick(segments);
    }
    if (random_() % 8 == 0) path += pick(separators);
    return path;
  }

  std::optional<std::string> text() { return random_() % 2 ? std::optional<std::string>("x\n") : std::nullopt; }

 private:
  const std::string& pick(const std::vector<std::string>& from) { return from[random_() % from.size()]; }
  std::mt19937 random_;
};

// Links that lead out of the area in every way a path can follow them.
void plant(const fs::path& area, const fs::path& parent) {
  const auto put = [&](const fs::path& target, const std::string& name) {
    std::error_code ec;
    fs::remove_all(area / name, ec);
    fs::create_symlink(target, area / name);
  };
  put(parent / "outside", "out");
  put("..", "up");
  put(parent, "root");
  put(parent / "outside/new.bsl", "dangling.bsl");
  put("loop", "loop");
  put(parent / "outside/Victim.bsl", "Victim.bsl");
  put(parent / "outside/Victim.bsl", "Module.bsl.part");
  put(parent / "outside/back", "back");  // a directory outside whose entries point back in
}

}  // namespace

TEST(SandboxFuzz, NothingOutsideTheAreaChanges) {
  support::TempTree tmp("ondrel-sandbox-fuzz");
  const fs::path parent = tmp.path();
  const fs::path area = parent / "task/ext";
  fs::create_directories(area);
  fs::create_directories(parent / "task/overlay");
  fs::create_directories(parent / "outside/back");
  support::write_file(parent / "outside/Victim.bsl", "victim");
  support::write_file(parent / "neighbour.txt", "neighbour");
  fs::create_symlink(area / "Module.bsl", parent / "outside/back/Module.bsl");
  fs::create_directory_symlink(area, parent / "outside/back/area");
  const auto before = snapshot(parent, area);

  HostilePaths paths(20260315);
  int accepted = 0;
  int written = 0;
  for (int round = 0; round < 3000; ++round) {
    if (round % 200 == 0) plant(area, parent);
    const std::string raw = paths.next();
    try {
      const fs::path rel = core::safe_relpath(raw);
      ++accepted;
      ASSERT_TRUE(rel.is_relative()) << raw;
      ASSERT_EQ(rel.string().find('\0'), std::string::npos) << raw;
      for (const auto& part : rel) ASSERT_NE(part, "..") << raw;
    } catch (const core::SandboxError&) {
    }
    const auto text = paths.text();
    const std::optional<std::string> b64 = text ? std::nullopt : std::optional<std::string>(ondrel::util::encode_base64("y"));
    try {
      const auto result = core::write_file(area, raw, text, b64);
      ++written;
      const fs::path stored = area / result.path;
      ASSERT_TRUE(core::inside(area, stored)) << raw;
      ASSERT_EQ(fs::symlink_status(stored).type(), fs::file_type::regular) << raw;
    } catch (const core::SandboxError&) {
    } catch (const fs::filesystem_error&) {
      // Names too long for the file system, or a file where a directory is needed.
    }
    if (round % 500 == 499) {
      ASSERT_EQ(snapshot(parent, area), before) << "after " << raw;
    }
  }
  EXPECT_EQ(snapshot(parent, area), before);
  // The generator must reach both sides of the checks to mean anything.
  EXPECT_GT(accepted, 300);
  EXPECT_GT(written, 100);
}
