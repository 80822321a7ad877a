// clone_infobase on a resolved context with the platform stand-in as 1cv8: the refusals (kind,
// method, missing source, a target that already holds a base — also for the dump method), the
// copy of the base file alone with its mode and times, the dump method's three steps; path
// normalisation, the file copy's guard, the choice of the primary help file and the declarations.
#include "tools/clone_tools.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform_tree.h"
#include "stack_fixture.h"
#include "tools/provision_tools.h"
#include "util/file_copy.h"

namespace ondrel::tools {
namespace {

using ondrel::testing::emulator_platform;
using ondrel::testing::read_file;
using ondrel::testing::StackGuard;
using ondrel::testing::TempTree;
using ondrel::testing::write_file;

// Serialises an emulator infobase state whose data carries marker, so the content of a clone can
// be traced back to its source.
std::string base_state(const std::string& marker) {
  return json{{"format", "onec-emulator-infobase/1"},
              {"locale", "ru_RU"},
              {"name", ""},
              {"users", json::array()},
              {"config", {{"applied", true}, {"files", json::object()}}},
              {"extensions", json::array()},
              {"data", {{"marker", marker}}}}
      .dump();
}

// Up to the last 50 audit entries of the runtime set up by StackGuard, oldest first.
std::vector<json> audit_entries() { return core::get_runtime().audit.tail(50); }

class CloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The source base holds the marker original, and 1Cv8.cfl sits beside it so tests can check
    // that only the base file is copied.
    platform_ = emulator_platform(tmp_ / "bin", "8.3.24.1467");
    write_file(source_dir() / _BASE_FILE, base_state("original"));
    write_file(source_dir() / "1Cv8.cfl", "not copied");
  }

  fs::path source_dir() const { return tmp_ / "bases" / "prod"; }

  json clone(const std::string& target, bool execute, const std::string& method = "copy",
             json profile = nullptr) {
    // The default profile's file path ends with a slash, so results show whether trailing
    // separators are normalised away.
    if (profile.is_null()) profile = json{{"kind", "file"}, {"file", source_dir().string() + "/"}};
    OperationContext ctx{core::get_runtime(), profile, platform_};
    // The fields are profile name, target, method, no platform version and execute; the context
    // already carries platform_.
    return clone_infobase_in(ctx, {"prod", target, method, std::nullopt, execute});
  }

  TempTree tmp_;
  // Declared after tmp_, so it is built once the tree exists and destroyed before the tree is
  // removed.
  StackGuard stack_{tmp_ / "stack"};
  core::PlatformInstall platform_;
};

TEST_F(CloneTest, Refusals) {
  // A foreign base in busy is the target that the overwrite refusals must leave alone.
  write_file(tmp_ / "busy" / _BASE_FILE, "someone else's base");
  struct Case {
    std::string name;
    json profile;
    std::string target;
    std::string method;
    std::string error;
  };
  // One case per refusal: a server profile, an unknown method, a missing source, a target already
  // holding a base with either method, and the source directory itself as target, whose error
  // shows the profile's trailing slash gone.
  const std::vector<Case> cases = {
      {"server profile", json{{"kind", "server"}, {"srvr", "s"}, {"ref", "r"}}, (tmp_ / "t1").string(), "copy",
       "clone_infobase handles file infobases only — for a client-server base use server_clone_infobase (ibcmd), "
       "or prepare_test_copy, which picks the right one."},
      {"unknown method", nullptr, (tmp_ / "t2").string(), "rsync", "method must be 'copy' or 'dump'"},
      {"missing source", json{{"kind", "file"}, {"file", (tmp_ / "nowhere").string()}}, (tmp_ / "t3").string(),
       "copy",
       "file infobase not found: " + (tmp_ / "nowhere" / _BASE_FILE).string() +
           ". A file infobase directory must contain 1Cv8.1CD; check the profile's 'file' path."},
      {"target holds a base", nullptr, (tmp_ / "busy").string() + "/", "copy",
       "target already holds a base: " + (tmp_ / "busy" / _BASE_FILE).string() +
           " — remove it or pick another directory"},
      {"dump over a base", nullptr, (tmp_ / "busy").string(), "dump",
       "target already holds a base: " + (tmp_ / "busy" / _BASE_FILE).string() +
           " — remove it or pick another directory"},
      {"copy onto the source", nullptr, source_dir().string(), "copy",
       "target already holds a base: " + (source_dir() / _BASE_FILE).string() +
           " — remove it or pick another directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json out = clone(c.target, true, c.method, c.profile);
    EXPECT_EQ(out.at("status"), "error");
    EXPECT_EQ(out.at("error"), c.error);
  }
  // Refusals change no file and create no target directory.
  EXPECT_EQ(read_file(tmp_ / "busy" / _BASE_FILE), "someone else's base");
  EXPECT_EQ(read_file(source_dir() / _BASE_FILE), base_state("original"));
  EXPECT_FALSE(fs::exists(tmp_ / "t3"));
  EXPECT_TRUE(audit_entries().empty());  // refusals are not audited
}

TEST_F(CloneTest, CopyDryRunTestsOnlyTheSource) {
  // A dry run only tests whether the source exists: a missing source is reported as source_exists
  // false rather than refused, nothing is created and nothing is audited.
  const json out = clone((tmp_ / "copy").string(), false, "copy",
                         json{{"kind", "file"}, {"file", (tmp_ / "nowhere").string()}});
  EXPECT_EQ(out.at("status"), "ok");
  EXPECT_EQ(out.at("executed"), false);
  EXPECT_EQ(out.at("dry_run"), true);
  EXPECT_EQ(out.at("source_exists"), false);
  // The command shows the source and destination base file paths joined by an arrow.
  EXPECT_EQ(out.at("command"), "copy " + (tmp_ / "nowhere" / _BASE_FILE).string() + " -> " +
                                   (tmp_ / "copy" / _BASE_FILE).string());
  EXPECT_FALSE(fs::exists(tmp_ / "copy"));
  EXPECT_TRUE(audit_entries().empty());
}

TEST_F(CloneTest, CopyTakesTheBaseFileWithModeAndTimes) {
  const fs::path source = source_dir() / _BASE_FILE;
  // A mode of owner read-write plus group read and a time 50 hours back let the test see that both
  // carry over to the copy.
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::file_time_type old_time = fs::last_write_time(source) - std::chrono::hours(50);
  fs::last_write_time(source, old_time);

  // The doubled trailing slash must be gone from target_dir, dest and the connection string.
  const json out = clone((tmp_ / "copies" / "one").string() + "//", true);
  ASSERT_EQ(out.at("status"), "ok") << out.dump();
  const fs::path dest = tmp_ / "copies" / "one" / _BASE_FILE;
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  // This key order is not alphabetical, so the json type has to keep insertion order for the check
  // to pass.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "profile", "method", "target_dir", "executed", "success",
                                            "source", "dest", "size_bytes", "seconds", "connection"}));
  EXPECT_EQ(out.at("target_dir"), (tmp_ / "copies" / "one").string());
  EXPECT_EQ(out.at("source"), source.string());
  EXPECT_EQ(out.at("dest"), dest.string());
  EXPECT_EQ(out.at("size_bytes"), fs::file_size(source));
  EXPECT_EQ(out.at("connection"), "File=\"" + (tmp_ / "copies" / "one").string() + "\";Locale=\"ru_RU\";");
  EXPECT_EQ(read_file(dest), base_state("original"));
  EXPECT_EQ(fs::status(dest).permissions(), fs::status(source).permissions());
  EXPECT_EQ(fs::last_write_time(dest), old_time);
  EXPECT_FALSE(fs::exists(tmp_ / "copies" / "one" / "1Cv8.cfl"));
  // Exactly one entry in the target directory: no temporary file remains and the .cfl file was not
  // taken along.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "copies" / "one"), fs::directory_iterator()), 1);

  const auto entries = audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("tool"), "clone_infobase");
  EXPECT_EQ(entries[0].at("status"), "ok");
  // The audited arguments carry the normalised target; the platform version, left unset, does not
  // appear.
  EXPECT_EQ(entries[0].at("args"), json::parse(R"({"profile":"prod","method":"copy","target_dir":")" +
                                               (tmp_ / "copies" / "one").string() + R"(","execute":true})"));
}

TEST_F(CloneTest, FailedCopyIsAuditedAndLeavesNoFile) {
  // The target's parent is a file: the directory cannot be made.
  write_file(tmp_ / "blocker", "x");
  const json out = clone((tmp_ / "blocker" / "copy").string(), true);
  EXPECT_EQ(out.at("status"), "error");
  // The error begins with "copy failed: " followed by the filesystem message, and the failed
  // attempt is still audited, as an error.
  EXPECT_EQ(out.at("error").get<std::string>().rfind("copy failed: ", 0), 0u) << out.dump();
  const auto entries = audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("status"), "error");
}

TEST_F(CloneTest, DumpMethodRunsThreeStepsIntoANewBase) {
  const fs::path target = tmp_ / "dumped";
  const json dry = clone(target.string(), false, "dump");
  ASSERT_EQ(dry.at("status"), "ok") << dry.dump();
  // A dry run leaves success null, since nothing ran, and reports each of the three steps as a dry
  // run.
  EXPECT_TRUE(dry.at("success").is_null());
  EXPECT_EQ(dry.at("platform"), "8.3.24.1467");
  for (const char* step : {"dump", "create", "restore"}) EXPECT_EQ(dry.at("steps").at(step).at("dry_run"), true);
  // The create step's command already names the target in a File connection string although the
  // directory does not exist yet.
  EXPECT_NE(dry.at("steps").at("create").at("command").get<std::string>().find(
                "CREATEINFOBASE File=\"" + target.string() + "\";Locale=\"ru_RU\"; /DisableStartupDialogs"),
            std::string::npos)
      << dry.at("steps").at("create").at("command");
  EXPECT_FALSE(fs::exists(target));

  const json out = clone(target.string(), true, "dump");
  ASSERT_EQ(out.at("status"), "ok") << out.dump();
  EXPECT_EQ(out.at("success"), true) << out.dump();
  // The new base carries the source's marker, so the dump was restored into the created base.
  EXPECT_EQ(json::parse(read_file(target / _BASE_FILE)).at("data").at("marker"), "original");
  const std::string dt = out.at("steps").at("dump").at("artifact");
  // The dump artifact lands in the stack's backups directory and is still there after the clone.
  EXPECT_EQ(fs::path(dt).parent_path(), core::get_runtime().layout.backups_dir());
  EXPECT_TRUE(fs::exists(dt));
  EXPECT_EQ(out.at("steps").at("restore").at("artifact"), target.string());
  const auto entries = audit_entries();
  ASSERT_EQ(entries.size(), 2u);
  // The dry run is audited too, with detail dry-run, ahead of the executed run's entry.
  EXPECT_EQ(entries[0].at("detail"), "dry-run");
  EXPECT_EQ(entries[1].at("status"), "ok");
}

TEST(NormalisedPath, DropsRepeatsDotsAndTrailingSeparators) {
  // Each pair is input and expected result: repeated separators, . segments and trailing
  // separators go, .. is kept as written, and an empty path becomes ".".
  const std::vector<std::pair<std::string, std::string>> table = {
      {"/a/b/", "/a/b"}, {"/a//b", "/a/b"}, {"/a/./b/.", "/a/b"}, {"a/b", "a/b"},
      {"./a", "a"},      {"/", "/"},        {"", "."},            {"/a/../b", "/a/../b"},
  };
  for (const auto& [given, want] : table) EXPECT_EQ(normalised_path(given), want) << given;
}

TEST(FileCopy, WithoutReplaceAnExistingTargetIsKeptAndNoTemporaryStays) {
  TempTree tmp;
  write_file(tmp / "from", "new");
  write_file(tmp / "to", "old");
  try {
    // With replace false, an existing target makes the copy throw file_exists and keeps its bytes.
    util::copy_file_with_times(tmp / "from", tmp / "to", false);
    FAIL() << "copied over an existing file";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_EQ(read_file(tmp / "to"), "old");
  // With replace true the copy returns the number of bytes copied, 3 for "new".
  EXPECT_EQ(util::copy_file_with_times(tmp / "from", tmp / "to", true), 3u);
  EXPECT_EQ(read_file(tmp / "to"), "new");
  EXPECT_THROW(util::copy_file_with_times(tmp / "missing", tmp / "other", false), fs::filesystem_error);
  // Only from and to remain, so neither failed copy left a temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

TEST(PrimaryHbk, PreferredNamesThenLargest) {
  TempTree tmp;
  // Writes each named file with the given number of bytes and returns the paths in the order
  // given.
  auto files = [&](std::vector<std::pair<std::string, std::size_t>> spec) {
    std::vector<fs::path> out;
    for (const auto& [name, size] : spec) {
      write_file(tmp / name, std::string(size, 'x'));
      out.push_back(tmp / name);
    }
    return out;
  };
  // A preferred name wins over a larger file: shcntx_ru.hbk with 2 bytes beats 1cv8.hbk with 900.
  EXPECT_EQ(pick_primary_hbk(files({{"1cv8.hbk", 900}, {"SHLANG_RU.HBK", 1}, {"shcntx_ru.hbk", 2}})).filename(),
            "shcntx_ru.hbk");
  // shcntx_ru.hbk is removed so the next call can only choose between the other two.
  fs::remove_all(tmp.path() / "shcntx_ru.hbk");
  EXPECT_EQ(pick_primary_hbk(files({{"1cv8.hbk", 900}, {"SHLANG_RU.HBK", 1}})).filename(), "SHLANG_RU.HBK");
  // Here the 50-byte file wins over the 30-byte one; with equal sizes, as next, the first file
  // listed is kept.
  EXPECT_EQ(pick_primary_hbk(files({{"1cv8_root.hbk", 30}, {"1cv8_ru.hbk", 50}})).filename(), "1cv8_ru.hbk");
  EXPECT_EQ(pick_primary_hbk(files({{"a.hbk", 50}, {"b.hbk", 50}})).filename(), "a.hbk");
}

TEST(CloneAndSourceDecls, NamesSlownessAndDefaults) {
  // Clone declarations come first, then the provisioning ones, and the table below checks that
  // combined order.
  std::vector<mcp::ToolDecl> decls = clone_tool_decls();
  for (auto& decl : provision_tool_decls()) decls.push_back(std::move(decl));
  struct Want {
    std::string name;
    bool slow;
    std::vector<std::string> params;
  };
  const std::vector<Want> table = {
      {"clone_infobase", true, {"profile", "target_dir", "method", "platform_version", "execute"}},
      {"prepare_test_copy",
       true,
       {"profile", "target", "register_profile", "disable_scheduled_jobs", "ras", "platform_version", "execute"}},
      {"prepare_config_source",
       true,
       {"profile", "slug", "extension", "fmt", "register", "platform_version", "execute"}},
      {"update_config_source", true, {"profile", "slug", "extension", "force", "platform_version", "execute"}},
      {"list_config_sources", false, {}},
      {"provision_syntax_docs", true, {"platform_version", "hbk_path", "select"}},
  };
  ASSERT_EQ(decls.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(decls[i].name, table[i].name);
    EXPECT_EQ(decls[i].slow, table[i].slow);
    std::vector<std::string> names;
    for (const auto& p : decls[i].params) names.push_back(p.name);
    EXPECT_EQ(names, table[i].params);
  }
  // Spot checks of defaults: clone_infobase's execute is false, prepare_test_copy's ras is
  // localhost:1545, and prepare_config_source has execute true and fmt Hierarchical.
  EXPECT_EQ(decls[0].params.back().default_value, json(false));
  EXPECT_EQ(decls[1].params[4].default_value, json("localhost:1545"));
  EXPECT_EQ(decls[2].params.back().default_value, json(true));
  EXPECT_EQ(decls[2].params[3].default_value, json("Hierarchical"));
}

}  // namespace
}  // namespace ondrel::tools
