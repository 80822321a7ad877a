/*
 * Tests platform discovery. platform_roots and ibases_candidates work out where to look for a
 * given OS and environment. find_platforms scans each root for version-named build directories,
 * records which executables each holds, and select_platform picks one result. find_hbk lists help
 * files in build directories, version_newer orders versions by number, and host_summary and
 * python_version describe the host. Build trees are made under a TempTree with FakeBuild and
 * add_build, and the environment comes from fake_env, so no real variables are read.
 */
#include "core/platform.h"

#include <unistd.h>

#include <map>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform_tree.h"

namespace ondrel::core {
namespace {

using ondrel::testing::FakeBuild;
using ondrel::testing::TempTree;
using ondrel::testing::add_build;
using ondrel::testing::write_file;

// Reduces installs to their version strings so order and membership compare in one assertion.
std::vector<std::string> versions(const std::vector<PlatformInstall>& installs) {
  std::vector<std::string> out;
  for (const auto& i : installs) out.push_back(i.version);
  return out;
}

// A linux DiscoverySources with the given platform roots and ibases list files.
DiscoverySources linux_sources(std::vector<fs::path> roots, std::vector<fs::path> lists = {}) {
  return {"linux", std::move(roots), std::move(lists)};
}

// The map is captured by value, so the lookup outlives the caller's map. An unknown name gives
// nullopt, which differs from a variable set to "".
EnvLookup fake_env(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The version directory itself is bin_dir here. as_dict reports a path for each of the three
// executables and lists capabilities in the order designer, ibcmd, rac.
TEST(FindPlatforms, FlatLinuxLayoutWithAllThreeExecutables) {
  TempTree tmp;
  const fs::path root = tmp / "opt/1cv8/x86_64";
  const fs::path bin = add_build(root, FakeBuild("8.3.25.1257").designer().ibcmd().rac().flat());
  const auto builds = find_platforms(linux_sources({root}));
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].bin_dir, root / "8.3.25.1257");
  EXPECT_EQ(bin, builds[0].bin_dir);
  const json expected = {{"version", "8.3.25.1257"},
                         {"bin_dir", bin.string()},
                         {"thick", (bin / "1cv8").string()},
                         {"ibcmd", (bin / "ibcmd").string()},
                         {"rac", (bin / "rac").string()},
                         {"capabilities", {"designer", "ibcmd", "rac"}}};
  EXPECT_EQ(builds[0].as_dict(), expected);
}

TEST(FindPlatforms, WindowsLayoutWithBinDirectoryAndExeNames) {
  TempTree tmp;
  const auto env = fake_env({{"ProgramW6432", (tmp / "PF").string()}, {"ProgramFiles", ""},
                             {"ProgramFiles(x86)", (tmp / "PF86").string()}});
  // Roots come from ProgramW6432, then ProgramFiles(x86), each with the platform folder appended.
  // The empty ProgramFiles adds no root.
  const auto roots = platform_roots("windows", env);
  ASSERT_EQ(roots, (std::vector<fs::path>{tmp / "PF" / "1cv8", tmp / "PF86" / "1cv8"}));
  const fs::path bin = add_build(tmp / "PF/1cv8", FakeBuild("8.3.24.1467").designer().windows());
  // On windows only .exe names count, so this build is not found.
  add_build(tmp / "PF/1cv8", FakeBuild("8.3.23.1000").designer());  // no .exe: not a Windows build

  const auto builds = find_platforms({"windows", roots, {}});
  ASSERT_EQ(versions(builds), std::vector<std::string>{"8.3.24.1467"});
  EXPECT_EQ(builds[0].bin_dir, bin);
  EXPECT_EQ(builds[0].thick, bin / "1cv8.exe");
  EXPECT_EQ(builds[0].capabilities(), std::vector<std::string>{"designer"});
}

// A directory counts as a build only if its name is exactly four dot-separated number groups and
// it holds designer or ibcmd. rac alone is not enough, and a plain file with a version name is
// ignored.
TEST(FindPlatforms, WhatCountsAsABuild) {
  TempTree tmp;
  const fs::path root = tmp / "root";
  add_build(root, FakeBuild("8.3.20.1000").rac());                  // rac alone: not a build
  add_build(root, FakeBuild("8.3.21.1000").ibcmd());                // ibcmd alone: a build
  add_build(root, FakeBuild("8.3.25").designer());                  // three groups
  add_build(root, FakeBuild("common").designer());
  add_build(root, FakeBuild("8.3.25.1257-old").designer());
  add_build(root, FakeBuild("8.3.22.1.5").designer());              // five groups
  write_file(root / "8.3.26.1" , "a file, not a directory");
  const auto builds = find_platforms(linux_sources({root}));
  ASSERT_EQ(versions(builds), std::vector<std::string>{"8.3.21.1000"});
  EXPECT_EQ(builds[0].capabilities(), std::vector<std::string>{"ibcmd"});
  EXPECT_TRUE(builds[0].can("ibcmd"));
  EXPECT_FALSE(builds[0].can("designer"));
  EXPECT_FALSE(builds[0].can("nonsense"));
  // A missing executable shows as null in as_dict.
  EXPECT_TRUE(builds[0].as_dict()["thick"].is_null());
}

// Executables may be symlinks. One whose target is missing does not count, so the build with only
// a dangling designer link is skipped.
TEST(FindPlatforms, ExecutablesMayBeLinksToOneProgram) {
  TempTree tmp;
  write_file(tmp / "programs/stand-in", "#!/bin/sh\n", true);
  const fs::path bin = add_build(tmp / "root", FakeBuild("8.3.24.1467").designer().rac().program(tmp / "programs/stand-in"));
  add_build(tmp / "root", FakeBuild("8.3.24.1468").designer().program(tmp / "programs/missing"));  // dangling link
  const auto builds = find_platforms(linux_sources({tmp / "root"}));
  ASSERT_EQ(versions(builds), std::vector<std::string>{"8.3.24.1467"});
  EXPECT_TRUE(fs::is_symlink(bin / "1cv8"));
  EXPECT_EQ(builds[0].capabilities(), (std::vector<std::string>{"designer", "rac"}));
}

// Versions compare group by group as numbers, so 8.3.10 sorts above 8.3.9. When two roots hold the
// same version, the build from the later root wins, and a missing root is skipped.
TEST(FindPlatforms, NewestFirstByNumbersAndLaterRootWins) {
  TempTree tmp;
  const fs::path x64 = tmp / "x86_64";
  const fs::path x86 = tmp / "i386";
  add_build(x64, FakeBuild("8.3.9.2170").designer());
  add_build(x64, FakeBuild("8.3.25.1257").designer().ibcmd());
  add_build(x64, FakeBuild("8.3.10.100").designer());
  const fs::path i386_bin = add_build(x86, FakeBuild("8.3.25.1257").ibcmd());
  const auto builds = find_platforms(linux_sources({x64, tmp / "missing", x86}));
  EXPECT_EQ(versions(builds), (std::vector<std::string>{"8.3.25.1257", "8.3.10.100", "8.3.9.2170"}));
  EXPECT_EQ(builds[0].bin_dir, i386_bin);
  EXPECT_EQ(builds[0].capabilities(), std::vector<std::string>{"ibcmd"});

  EXPECT_TRUE(version_newer("8.3.25.1257", "8.3.9.2170"));
  EXPECT_TRUE(version_newer("8.3.10.0", "8.3.9.99999"));
  // Leading zeros are ignored: 01258 counts as 1258, which beats 1257.
  EXPECT_TRUE(version_newer("8.3.25.01258", "8.3.25.1257"));
  EXPECT_FALSE(version_newer("8.3.25.1257", "8.3.25.1257"));
  // A group too large for a 64-bit integer still compares correctly.
  EXPECT_TRUE(version_newer("99999999999999999999.0.0.0", "9999999999999999999.0.0.0"));
}

// Missing roots and an empty root list give empty results, not errors.
TEST(FindPlatforms, NoRootsGiveNothing) {
  TempTree tmp;
  const auto sources = linux_sources({tmp / "a", tmp / "b"});
  EXPECT_TRUE(find_platforms(sources).empty());
  EXPECT_TRUE(find_hbk(std::nullopt, sources).empty());
  EXPECT_TRUE(find_platforms(linux_sources({})).empty());
}

// Unlike an absent root, a root that exists but cannot be listed must throw filesystem_error.
TEST(FindPlatforms, RootThatCannotBeListedFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempTree tmp;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  add_build(tmp / "locked", FakeBuild("8.3.24.1467").designer());
  // Only the owner may open locked, so the unprivileged user can see it but not list it.
  fs::permissions(tmp / "locked", fs::perms::owner_all);
  const auto sources = linux_sources({tmp / "absent", tmp / "locked"});
  EXPECT_TRUE(ondrel::testing::as_unprivileged_user([&] {
    try {
      find_platforms(sources);
    } catch (const fs::filesystem_error&) {
      return true;
    }
    return false;
  }));
}

// On linux the roots are four fixed paths and the environment is ignored. host_sources must give
// the same list, which also ties this suite to a linux host.
TEST(PlatformRoots, LinuxRootsAreFixed) {
  const auto env = fake_env({{"ProgramFiles", "/elsewhere"}});
  EXPECT_EQ(platform_roots("linux", env),
            (std::vector<fs::path>{"/opt/1cv8/x86_64", "/opt/1cv8/i386", "/opt/1C/v8.3/x86_64", "/opt/1C/v8.3/i386"}));
  EXPECT_EQ(host_sources().platform_roots, platform_roots("linux", env));
  EXPECT_EQ(current_os(), "linux");
}

// A version is matched as a text prefix against the newest-first list, and then the capability is
// not checked. For example, "8.3.2" matches all three builds and 8.3.25.1257 wins. Without a
// version, the newest build that has the capability wins. No match gives nullopt.
TEST(SelectPlatform, ChoosesByVersionPrefixThenCapabilityThenAge) {
  TempTree tmp;
  add_build(tmp.path(), FakeBuild("8.3.25.1257").ibcmd());
  add_build(tmp.path(), FakeBuild("8.3.24.1467").designer().ibcmd().rac());
  add_build(tmp.path(), FakeBuild("8.3.2.1000").designer());
  const auto installs = find_platforms(linux_sources({tmp.path()}));

  struct Case {
    std::optional<std::string> version;
    std::optional<std::string> capability;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "8.3.25.1257"},
      {std::nullopt, "designer", "8.3.24.1467"},
      {std::nullopt, "rac", "8.3.24.1467"},
      {"8.3.25", "designer", "8.3.25.1257"},   // asked for explicitly: returned without the capability
      {"8.3.2", std::nullopt, "8.3.25.1257"},  // text prefix, newest match wins
      {"8.3.2.1000", std::nullopt, "8.3.2.1000"},
      {"8.3.23", std::nullopt, std::nullopt},
      {"", "designer", "8.3.24.1467"},         // an empty version means none
      {std::nullopt, "webserver", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chosen = select_platform(c.version, installs, c.capability);
    SCOPED_TRACE(c.version.value_or("-") + " / " + c.capability.value_or("-"));
    ASSERT_EQ(chosen.has_value(), c.expected.has_value());
    if (chosen) {
      EXPECT_EQ(chosen->version, *c.expected);
    }
  }
  // An empty install list gives nullopt rather than throwing.
  EXPECT_FALSE(select_platform(std::nullopt, std::vector<PlatformInstall>{}, std::nullopt));
}

// Candidates under the home directory come in a fixed order. ibases_files keeps only those that
// exist as regular files, and keeps that order.
TEST(IbasesFiles, ExistingRegularFilesInCandidateOrder) {
  TempTree tmp;
  const auto candidates = ibases_candidates("linux", fake_env({}), tmp.path());
  ASSERT_EQ(candidates, (std::vector<fs::path>{tmp / ".1C/1cestart/ibases.v8i", tmp / ".1cv8/1C/1cestart/ibases.v8i"}));
  EXPECT_TRUE(ibases_files(linux_sources({}, candidates)).empty());
  write_file(candidates[1], "[b]\n");
  fs::create_directories(candidates[0]);  // a directory of that name is no list
  EXPECT_EQ(ibases_files(linux_sources({}, candidates)), std::vector<fs::path>{candidates[1]});
  fs::remove(candidates[0]);
  write_file(candidates[0], "[a]\n");
  EXPECT_EQ(ibases_files(linux_sources({}, candidates)), candidates);

  // An empty home path gives no candidates.
  EXPECT_TRUE(ibases_candidates("linux", fake_env({}), fs::path()).empty());
  // On windows, APPDATA gives one path and the empty ALLUSERSPROFILE adds none.
  const auto windows = ibases_candidates("windows", fake_env({{"APPDATA", "/u/AppData/Roaming"}, {"ALLUSERSPROFILE", ""}}), tmp.path());
  EXPECT_EQ(windows, std::vector<fs::path>{fs::path("/u/AppData/Roaming") / "1C" / "1CEStart" / "ibases.v8i"});
}

// Only regular files ending in .hbk count, so notes.txt and the folder.hbk directory are left out.
// Names are sorted within each directory, newest build first. On linux the suffix is
// case-sensitive, so UPPER.HBK is skipped.
TEST(FindHbk, SortedPerDirectoryNewestBuildFirst) {
  TempTree tmp;
  const fs::path new_bin = add_build(tmp.path(), FakeBuild("8.3.25.1257").designer().hbk({"1cv8_root.hbk", "1cv8_ru.hbk", "notes.txt"}));
  const fs::path old_bin = add_build(tmp.path(), FakeBuild("8.3.9.2170").designer().flat().hbk({"shlang_ru.hbk", "shcntx_ru.hbk", "UPPER.HBK"}));
  fs::create_directories(new_bin / "folder.hbk");
  const auto sources = linux_sources({tmp.path()});
  EXPECT_EQ(find_hbk(std::nullopt, sources),
            (std::vector<fs::path>{new_bin / "1cv8_root.hbk", new_bin / "1cv8_ru.hbk", old_bin / "shcntx_ru.hbk",
                                   old_bin / "shlang_ru.hbk"}));
  // Given a directory, only that directory is searched; an absent one gives an empty list.
  EXPECT_EQ(find_hbk(old_bin, sources), (std::vector<fs::path>{old_bin / "shcntx_ru.hbk", old_bin / "shlang_ru.hbk"}));
  EXPECT_TRUE(find_hbk(tmp / "absent", sources).empty());

  // Windows matches the suffix ignoring case.
  const DiscoverySources windows{"windows", {}, {}};
  // The sort puts the uppercase name ahead of the lowercase ones.
  EXPECT_EQ(find_hbk(old_bin, windows),
            (std::vector<fs::path>{old_bin / "UPPER.HBK", old_bin / "shcntx_ru.hbk", old_bin / "shlang_ru.hbk"}));
}

// The keys must come in this order. platform starts with "Linux-" and contains the arch string.
TEST(HostSummary, KeysInOrderAndAPythonVersion) {
  const json summary = host_summary();
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "platform", "arch", "hostname", "python"}));
  EXPECT_EQ(summary["os"], "linux");
  EXPECT_THAT(summary["platform"].get<std::string>(), ::testing::StartsWith("Linux-"));
  EXPECT_THAT(summary["platform"].get<std::string>(), ::testing::HasSubstr(summary["arch"].get<std::string>()));
  EXPECT_FALSE(summary["hostname"].get<std::string>().empty());
  // Needs python3 on PATH. The version must be exactly three numbers.
  ASSERT_TRUE(summary["python"].is_string());  // this machine has python3 on PATH
  EXPECT_TRUE(std::regex_match(summary["python"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")));
}

TEST(HostSummary, PythonIsNullWhenNoInterpreterIsOnPath) {
  TempTree tmp;
  // PATH is saved before the call and restored after it, so later tests see the real search path
  // again.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", tmp.path().c_str(), 1);
  const json summary = host_summary();
  ::setenv("PATH", saved.c_str(), 1);
  // Without an interpreter the key is still present, holding null.
  EXPECT_TRUE(summary.contains("python"));
  EXPECT_TRUE(summary["python"].is_null());
}

// Candidates are tried in order, and a missing or failing one is skipped. A version printed on
// stderr is accepted, a two-part version is padded to x.y.0, and a suffix such as rc1 is dropped.
// If none answers, the result is nullopt.
TEST(PythonVersion, FirstInterpreterThatAnswersWins) {
  TempTree tmp;
  write_file(tmp / "py-two", "#!/bin/sh\necho 'Python 3.12' >&2\n", true);
  write_file(tmp / "py-broken", "#!/bin/sh\nexit 1\n", true);
  write_file(tmp / "py-full", "#!/bin/sh\necho 'Python 3.13.0rc1'\n", true);
  EXPECT_EQ(python_version({(tmp / "absent").string(), (tmp / "py-broken").string(), (tmp / "py-two").string()}),
            "3.12.0");
  EXPECT_EQ(python_version({(tmp / "py-full").string()}), "3.13.0");
  EXPECT_EQ(python_version({(tmp / "absent").string()}), std::nullopt);
}

}  // namespace
}  // namespace ondrel::core
