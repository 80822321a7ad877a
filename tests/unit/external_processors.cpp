// dump_external_processor and build_external_processor on a resolved context with the platform
// stand-in as 1cv8: the refusals (never audited, nothing created), the default paths, the source
// precedence of a build, key order, and a build/dump round trip through the stand-in.
#include <regex>

#include <gtest/gtest.h>

#include "platform_tree.h"
#include "stack_fixture.h"
#include "tools/onec_tools.h"

namespace ondrel::tools {
namespace {

using ondrel::testing::emulator_platform;
using ondrel::testing::read_file;
using ondrel::testing::StackGuard;
using ondrel::testing::TempTree;
using ondrel::testing::write_file;

const char* const ROOT_XML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<MetaDataObject xmlns=\"urn:test\"><ExternalDataProcessor><Properties><Name>Sales</Name></Properties>"
    "</ExternalDataProcessor></MetaDataObject>\n";
// Object module stored under Sales/Ext. The round trip compares the dumped copy with this text
// byte for byte, so its non-ASCII content shows that encoding survives both build and dump.
const char* const MODULE = "Процедура Старт() Экспорт\nКонецПроцедуры\n";

// Collects keys in iteration order. The expected key lists in the tests are not alphabetical, so
// they only match if json keeps insertion order.
std::vector<std::string> keys_of(const json& value) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : value.items()) keys.push_back(key);
  return keys;
}

class ExternalProcessorTest : public ::testing::Test {
 protected:
  // Installs the emulator platform under tmp/bin and writes an infobase in the JSON form the
  // emulator reads, with an applied, empty configuration. It then lays out a source tree
  // (Sales.xml plus Sales/Ext/ObjectModule.bsl) under a directory whose name contains a space.
  void SetUp() override {
    platform_ = emulator_platform(tmp_ / "bin", "8.3.24.1467");
    write_file(tmp_ / "base" / "1Cv8.1CD", json{{"format", "onec-emulator-infobase/1"},
                                                {"locale", "ru_RU"},
                                                {"name", ""},
                                                {"users", json::array()},
                                                {"config", {{"applied", true}, {"files", json::object()}}},
                                                {"extensions", json::array()},
                                                {"data", json::object()}}
                                               .dump());
    write_file(sources() / "Sales.xml", ROOT_XML);
    write_file(sources() / "Sales" / "Ext" / "ObjectModule.bsl", MODULE);
  }

  // Builds a fresh file-kind connection to tmp/base for every call, carrying the shared runtime
  // and the emulator install.
  OperationContext ctx() const {
    return {core::get_runtime(), json{{"kind", "file"}, {"file", (tmp_ / "base").string()}}, platform_};
  }
  // Default outputs go to the runtime layout's extensions directory, not under tmp_, so the tests
  // check emptiness there.
  fs::path extensions() const { return core::get_runtime().layout.extensions_dir(); }
  fs::path tasks() const { return core::get_runtime().layout.tasks_dir(); }
  // The space in "Sales Proc" drives both the default build name (sales-proc-…) and the quoting
  // seen in the build command.
  fs::path sources() const { return tmp_ / "src" / "Sales Proc"; }

  // Always uses profile "dev" and leaves platform_version unset, so the installed emulator is
  // picked.
  json dump(const std::string& source, std::optional<std::string> dest_dir, bool execute) {
    return dump_external_processor_in(ctx(), {"dev", source, std::move(dest_dir), std::nullopt, execute});
  }
  // With the defaults, identity is "default" and execute is false, so a bare call is a dry run.
  json build(std::optional<std::string> source_dir, std::optional<std::string> dest, std::optional<std::string> task,
             const std::string& identity = "default", bool execute = false) {
    return build_external_processor_in(
        ctx(), {"dev", std::move(source_dir), std::move(dest), std::move(task), identity, std::nullopt, execute});
  }

  // Declared before stack_ so it is constructed first and its path exists when stack_ is
  // initialised from it; members are destroyed in reverse order.
  TempTree tmp_;
  StackGuard stack_{tmp_ / "stack"};
  core::PlatformInstall platform_;
};

TEST_F(ExternalProcessorTest, RefusalsComeBeforeAnyCommandAndAreNotAudited) {
  // A directory with an .epf name, to show that dump needs a regular file rather than just an
  // existing path.
  fs::create_directories(tmp_ / "a-directory.epf");
  // A task whose ext area exists but holds no files, which is refused the same way as a missing
  // one.
  fs::create_directories(tasks() / "agent-7" / "empty" / "ext");
  const std::string missing = (tmp_ / "nowhere").string();
  struct Case {
    std::string name;
    json result;
    std::string error;
  };
  // Every call runs while the vector is built, before any check. The expectations pin the
  // slugging: task "../Task #1" becomes task-1, identity " Agent 7 " becomes agent-7, and the
  // all-Cyrillic identity becomes anonymous. Empty strings count as absent, and a task id
  // overrides even a valid source_dir.
  const std::vector<Case> cases = {
      {"dump dry run of a missing file", dump(missing + "/Sales.epf", std::nullopt, false),
       "source not found: " + missing + "/Sales.epf"},
      {"dump of a directory", dump((tmp_ / "a-directory.epf").string(), (tmp_ / "out").string(), true),
       "source not found: " + (tmp_ / "a-directory.epf").string()},
      {"dump of an empty path", dump("", std::nullopt, true), "source not found: "},
      {"build with no source", build(std::nullopt, std::nullopt, std::nullopt), "give either source_dir or task_id"},
      {"build with empty texts", build("", std::nullopt, ""), "give either source_dir or task_id"},
      {"build from a missing directory", build(missing, std::nullopt, std::nullopt),
       "source directory not found: " + missing},
      {"build from a file", build((sources() / "Sales.xml").string(), std::nullopt, std::nullopt),
       "source directory not found: " + (sources() / "Sales.xml").string()},
      {"task without an ext area, named by its path-safe forms",
       build(std::nullopt, std::nullopt, "../Task #1", " Agent 7 "), "task agent-7/task-1 has no files in its ext area"},
      {"task whose ext area is empty", build(std::nullopt, std::nullopt, "empty", "Agent-7"),
       "task agent-7/empty has no files in its ext area"},
      {"task wins over a usable source_dir", build(sources().string(), std::nullopt, "empty", "agent-7", true),
       "task agent-7/empty has no files in its ext area"},
      {"identity that slugs to nothing", build(std::nullopt, std::nullopt, "t", "Иванов"),
       "task anonymous/t has no files in its ext area"},
      {"wrong target extension", build(sources().string(), (tmp_ / "out" / "x.zip").string(), std::nullopt, "d", true),
       "dest must end in .epf (data processor) or .erf (report)"},
      {"target without an extension", build(sources().string(), (tmp_ / "out" / "epf").string(), std::nullopt),
       "dest must end in .epf (data processor) or .erf (report)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal is exactly status and error, with no command, profile or platform keys.
    EXPECT_EQ(c.result, json({{"status", "error"}, {"error", c.error}}));
  }
  // Not even the executing dump with dest tmp/out created it.
  EXPECT_FALSE(fs::exists(tmp_ / "out"));
  // No default output directory was made by any refused call.
  EXPECT_TRUE(fs::is_empty(extensions()));
  // Refusals leave no audit entries, unlike dry runs.
  EXPECT_TRUE(core::get_runtime().audit.tail(10).empty());
}

TEST_F(ExternalProcessorTest, DumpDryRunNamesTheDefaultDirectoryAndCreatesNothing) {
  write_file(tmp_ / "in" / "Sales.Report.erf", "{}");
  const std::string source = (tmp_ / "in" / "Sales.Report.erf").string();
  const json out = dump(source, std::nullopt, false);
  // The default dump directory is the lowercased file stem plus "-src": "Sales.Report.erf" gives
  // "sales.report-src", keeping the inner dot.
  const std::string dest_dir = (extensions() / "sales.report-src").string();
  // A dry run's keys, in order; there is no returncode, success or artifact.
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"status", "profile", "platform", "source", "dest_dir", "executed",
                                                     "command", "dry_run"}));
  EXPECT_EQ(out["platform"], "8.3.24.1467");
  EXPECT_EQ(out["source"], source);
  EXPECT_EQ(out["dest_dir"], dest_dir);
  EXPECT_NE(out["command"].get<std::string>().find(" /DumpExternalDataProcessorOrReportToFiles " + dest_dir + " " +
                                                   source + " /Out "),
            std::string::npos)
      << out["command"];
  // A dry run only names the directory.
  EXPECT_FALSE(fs::exists(dest_dir));

  const auto audit = core::get_runtime().audit.tail(10);
  // A dry run is still audited once, with detail "dry-run".
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["tool"], "dump_external_processor");
  // The audit keeps the batch as separate tokens (switch, dest_dir, source), not the joined
  // command line.
  EXPECT_EQ(audit[0]["args"], json({{"execute", false},
                                    {"platform", "8.3.24.1467"},
                                    {"batch", {"/DumpExternalDataProcessorOrReportToFiles", dest_dir, source}}}));
  EXPECT_EQ(audit[0]["detail"], "dry-run");
}

TEST_F(ExternalProcessorTest, BuildDefaultsCarryTheNoteAndCreateNothingOnADryRun) {
  // Timestamp shape in default names: eight digits, a dash, six digits, 15 characters in all.
  const std::regex stamp("\\d{8}-\\d{6}");
  // The trailing slash is kept verbatim in the reported source_dir.
  const std::string trailing = sources().string() + "/";
  const json from_dir = build(trailing, std::nullopt, std::nullopt);
  EXPECT_EQ(keys_of(from_dir), (std::vector<std::string>{"status", "profile", "platform", "source_dir", "dest",
                                                          "task_id", "note", "executed", "command", "dry_run"}));
  EXPECT_EQ(from_dir["source_dir"], trailing);
  EXPECT_TRUE(from_dir["task_id"].is_null());
  // The note's text is spelled out once here; later checks compare against BUILD_NOTE, so this
  // pins that constant.
  EXPECT_EQ(from_dir["note"], "Assembly is not a code check — run check_modules separately.");
  const std::string dest = from_dir["dest"];
  ASSERT_EQ(fs::path(dest).parent_path(), extensions());
  const std::string name = fs::path(dest).filename().string();
  EXPECT_TRUE(name.starts_with("sales-proc-") && name.ends_with(".epf")) << name;
  // "sales-proc-" is 11 characters, so the stamp starts at offset 11 and spans 15.
  EXPECT_TRUE(std::regex_match(name.substr(11, 15), stamp)) << name;

  // A task's ext area sits at tasks/<identity slug>/<task slug>/ext.
  write_file(tasks() / "agent-7" / "t-1" / "ext" / "Sales.xml", ROOT_XML);
  // "T 1" slugs to t-1 and "Agent 7" to agent-7. The task overrides the given sources directory.
  const json from_task = build(sources().string(), std::nullopt, "T 1", "Agent 7");
  EXPECT_EQ(from_task["source_dir"], (tasks() / "agent-7" / "t-1" / "ext").string());
  // task_id is reported as given, not slugged.
  EXPECT_EQ(from_task["task_id"], "T 1");
  EXPECT_EQ(from_task["note"], BUILD_NOTE);
  const std::string task_name = fs::path(from_task["dest"].get<std::string>()).filename().string();
  EXPECT_TRUE(task_name.starts_with("ext-") && task_name.ends_with(".epf")) << task_name;
  // A build from a task is named ext-<stamp>.epf, so the stamp starts at offset 4.
  EXPECT_TRUE(std::regex_match(task_name.substr(4, 15), stamp)) << task_name;

  // The upper-case .EPF extension is accepted, so the extension check ignores case.
  const std::string upper = (tmp_ / "deep" / "down" / "Sales.EPF").string();
  const json upper_case = build(sources().string(), upper, std::nullopt);
  EXPECT_EQ(upper_case["status"], "ok");
  EXPECT_EQ(upper_case["dest"], upper);
  // The source path, which contains a space, appears quoted, while this dest, which has none,
  // appears bare.
  EXPECT_NE(upper_case["command"].get<std::string>().find(
                "/LoadExternalDataProcessorOrReportFromFiles \"" + sources().string() + "\" " + upper + " /Out "),
            std::string::npos)
      << upper_case["command"];
  // A dry run does not create the dest's parent directories.
  EXPECT_FALSE(fs::exists(tmp_ / "deep"));
  EXPECT_TRUE(fs::is_empty(extensions()));
  // Three dry runs, three audit entries.
  EXPECT_EQ(core::get_runtime().audit.tail(10).size(), 3u);
}

TEST_F(ExternalProcessorTest, BuildThenDumpRoundTripsThroughTheStandIn) {
  const std::string epf = (tmp_ / "out" / "nested" / "Sales.epf").string();
  // Executes for real into a nested path whose parent directories do not exist yet.
  const json built = build(sources().string(), epf, std::nullopt, "default", true);
  ASSERT_EQ(built["success"], true) << built.dump();
  // An executed run drops dry_run and adds returncode, success and artifact after command.
  EXPECT_EQ(keys_of(built), (std::vector<std::string>{"status", "profile", "platform", "source_dir", "dest", "task_id",
                                                       "note", "executed", "command", "returncode", "success",
                                                       "artifact"}));
  EXPECT_EQ(built["artifact"], epf);
  EXPECT_EQ(built["note"], BUILD_NOTE);
  ASSERT_TRUE(fs::is_regular_file(epf));

  // Files already in the output directory are listed too.
  const fs::path dest_dir = tmp_ / "dumped";
  // A file already present in the output directory before the dump.
  write_file(dest_dir / "notes" / "old.txt", "kept");
  const json dumped = dump(epf, dest_dir.string(), true);
  ASSERT_EQ(dumped["success"], true) << dumped.dump();
  EXPECT_EQ(keys_of(dumped), (std::vector<std::string>{"status", "profile", "platform", "source", "dest_dir",
                                                        "executed", "command", "returncode", "success", "artifact",
                                                        "files"}));
  // Paths are relative, use '/', and include the pre-existing file, in exactly this order.
  EXPECT_EQ(dumped["files"], json({"Sales.xml", "Sales/Ext/ObjectModule.bsl", "notes/old.txt"}));
  EXPECT_EQ(read_file(dest_dir / "Sales" / "Ext" / "ObjectModule.bsl"), MODULE);

  // The default output directory is made when executing.
  const json to_default = dump(epf, std::nullopt, true);
  ASSERT_EQ(to_default["success"], true) << to_default.dump();
  // The default for "Sales.epf" is extensions/sales-src, created on execution.
  EXPECT_EQ(to_default["dest_dir"], (extensions() / "sales-src").string());
  EXPECT_EQ(to_default["files"], json({"Sales.xml", "Sales/Ext/ObjectModule.bsl"}));

  const auto audit = core::get_runtime().audit.tail(10);
  // tail returns oldest first: index 0 is the build, followed by the two dumps.
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0]["tool"], "build_external_processor");
  EXPECT_EQ(audit[0]["args"]["batch"],
            json({"/LoadExternalDataProcessorOrReportFromFiles", sources().string(), epf}));
  EXPECT_EQ(audit[0]["status"], "ok");
}

TEST_F(ExternalProcessorTest, AFailedRunIsReportedWithoutFiles) {
  // Content the emulator cannot load as a processor.
  write_file(tmp_ / "bad.epf", "not a processor");
  const fs::path dest_dir = tmp_ / "dumped";
  write_file(dest_dir / "old.txt", "kept");
  const json dumped = dump((tmp_ / "bad.epf").string(), dest_dir.string(), true);
  // status "ok" means the tool ran the command; the command's own outcome is in success.
  EXPECT_EQ(dumped["status"], "ok");
  EXPECT_EQ(dumped["executed"], true);
  EXPECT_EQ(dumped["success"], false);
  // files is omitted on failure even though dest_dir already holds old.txt.
  EXPECT_FALSE(dumped.contains("files"));
  EXPECT_FALSE(dumped["log"].get<std::string>().empty());

  write_file(tmp_ / "report-src" / "Sales.xml", ROOT_XML);  // a data processor's root built as a report
  // Built as .erf although the root declares a data processor.
  const json built = build((tmp_ / "report-src").string(), (tmp_ / "Sales.erf").string(), std::nullopt, "d", true);
  EXPECT_EQ(built["success"], false);
  EXPECT_EQ(built["note"], BUILD_NOTE);
  EXPECT_FALSE(fs::exists(tmp_ / "Sales.erf"));
  const auto audit = core::get_runtime().audit.tail(10);
  // Both failed runs are audited with status "error", unlike their "ok" results.
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["status"], "error");
  EXPECT_EQ(audit[1]["status"], "error");
}

TEST(ExternalProcessorDecls, NamesParametersDefaultsAndSlowFlags) {
  const auto decls = external_processor_tool_decls();
  // Exactly two declarations, dump first and build second.
  ASSERT_EQ(decls.size(), 2u);
  struct Expected {
    std::string name;
    std::vector<std::string> params;
    bool execute_default;
  };
  const std::vector<Expected> table = {
      {"dump_external_processor", {"profile", "source", "dest_dir", "platform_version", "execute"}, true},
      {"build_external_processor",
       {"profile", "source_dir", "dest", "task_id", "identity", "platform_version", "execute"},
       false},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(decls[i].name, table[i].name);
    // Both tools are flagged slow and neither is flagged destructive.
    EXPECT_TRUE(decls[i].slow);
    EXPECT_FALSE(decls[i].annotations.destructive);
    std::vector<std::string> names;
    for (const auto& p : decls[i].params) names.push_back(p.name);
    EXPECT_EQ(names, table[i].params);
    // execute is always the last parameter; it defaults to true for dump and false for build.
    EXPECT_EQ(decls[i].params.back().default_value, json(table[i].execute_default));
  }
  // params[4] of build is identity.
  EXPECT_EQ(decls[1].params[4].default_value, json("default"));
  // The build description points users to check_modules.
  EXPECT_NE(decls[1].description.find("check_modules"), std::string::npos);
}

}  // namespace
}  // namespace ondrel::tools
