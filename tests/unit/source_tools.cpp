// The source tools on a resolved context with the platform stand-in as 1cv8: the exact -files
// argument of a partial load, the refusal without the dump's bookkeeping, targets from the reference
// or a task's overlay, dry runs that build nothing, executed loads whose check fails or whose load
// fails, check_modules contexts, the object listing, and the declarations.
#include "tools/source_tools.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/sandbox.h"
#include "core/service_configs.h"
#include "platform_tree.h"
#include "stack_fixture.h"
#include "util/yaml_json.h"

namespace ondrel::tools {
namespace {

using ondrel::testing::emulator_platform;
using ondrel::testing::read_file;
using ondrel::testing::StackGuard;
using ondrel::testing::TempTree;
using ondrel::testing::write_file;

// Parses a tool's YAML reply and converts it to JSON, so tests can read fields and compare key
// order with plain JSON calls.
json parse(const std::string& yaml) { return util::yaml_to_json(util::load_yaml(yaml, "tool result")); }

// Returns the keys in iteration order, so comparing the result with a fixed list checks both which
// fields a tool emits and their order.
std::vector<std::string> keys_of(const json& mapping) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : mapping.items()) keys.push_back(key);
  return keys;
}

// Used as the text of every metadata XML in the dump; the object listing counts each such file as
// one file of its object.
const char* const DOC_XML = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MetaDataObject><Document/></MetaDataObject>\n";
const char* const GOOD_MODULE = "Процедура А()\r\nКонецПроцедуры\r\n";
const char* const BROKEN_MODULE = "Процедура А()\r\n\tЕсли Истина Тогда\r\nКонецПроцедуры\r\n";

// The reference dump of the configuration the test base holds.
const std::vector<std::pair<std::string, std::string>> DUMP = {
    {"Configuration.xml",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MetaDataObject><Configuration/></MetaDataObject>\n"},
    {"Documents/ЗаказКлиента.xml", DOC_XML},
    {"Documents/ЗаказКлиента/Ext/ObjectModule.bsl", GOOD_MODULE},
    {"Documents/ЗаказКлиента/Forms/ФормаДокумента.xml", DOC_XML},
    {"Documents/ЗаказКлиента/Forms/ФормаДокумента/Ext/Form.bin", "\x01\x02"},
    {"Documents/ЗАКАЗПоставщику.xml", DOC_XML},
    {"Documents/Реализация.xml", DOC_XML},
    {"Catalogs/Заказчики.xml", DOC_XML},
    {"Ext/ManagedApplicationModule.bsl", GOOD_MODULE},
};

// Each test gets the reference dump for slug demo, with its ConfigDumpInfo bookkeeping, and a file
// infobase whose JSON state holds the same files already applied. Executed loads are then judged
// by reading that JSON back, and dry runs by the commands they return.
class SourceToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This install is what ctx() passes to every tool call, and designer_head() builds the
    // expected command prefix from its thick client path.
    platform_ = emulator_platform(tmp_ / "bin", "8.3.24.1467");

    // The infobase's file map mirrors the dump byte for byte, so after an executed load any
    // difference in base_files() comes from the overlay that was loaded.
    json files = json::object();
    for (const auto& [rel, text] : DUMP) {
      write_file(dump() / rel, text);
      files[rel] = text;
    }
    // The bookkeeping file marks the dump as incremental: partial loads are refused without it,
    // and the listing reports incremental_dump true because of it.
    write_file(dump() / DUMP_INFO, "<ConfigDumpInfo/>");
    write_file(base() / "1Cv8.1CD", json{{"format", "onec-emulator-infobase/1"},
                                         {"locale", "ru_RU"},
                                         {"name", ""},
                                         {"users", json::array()},
                                         {"config", {{"applied", true}, {"files", files}}},
                                         {"extensions", json::array()},
                                         {"data", json::object()}}
                                        .dump());
  }

  // The reference lives under the runtime layout for slug demo; load() passes Demo and the result
  // reports demo, so the tools look slugs up in lower case.
  fs::path dump() const { return core::get_runtime().layout.config_source_dir("demo"); }
  fs::path base() const { return tmp_ / "bases" / "test"; }
  // Tests also pass T1 and Agent and land in this same agent/t1 directory, as the refusal message
  // shows.
  core::TaskDir task() const { return core::task_dir(core::get_runtime().layout.tasks_dir(), "agent", "t1"); }
  // Writes into the task's overlay area, where load_config_source takes a task's changed files
  // from.
  void overlay(const std::string& rel, const std::string& text) { write_file(task().overlay() / rel, text); }
  // Reads the configuration files back out of the infobase state, to see what an executed load
  // placed there.
  json base_files() const { return json::parse(read_file(base() / "1Cv8.1CD")).at("config").at("files"); }

  // A file-kind connection to the test base; every tool call in the fixture uses this connection
  // and the platform install.
  OperationContext ctx() const {
    return {core::get_runtime(), json{{"kind", "file"}, {"file", base().string()}}, platform_};
  }
  // Fills in the profile and, when a test sets no slug, the Demo slug, so only the case under test
  // has to be spelled out.
  json load(LoadConfigSourceArgs args) {
    args.profile = "test";
    if (args.slug.empty()) args.slug = "Demo";
    return parse(load_config_source_in(ctx(), args));
  }
  json check(CheckModulesArgs args) {
    args.profile = "test";
    return parse(check_modules_in(ctx(), args));
  }
  // Every Designer command starts with this prefix; tests compare with starts_with because the
  // /Out log path that follows changes with each call.
  std::string designer_head() const {
    return platform_.thick->string() + " DESIGNER /F " + base().string() +
           " /DisableStartupDialogs /DisableStartupMessages ";
  }

  TempTree tmp_;
  StackGuard stack_{tmp_ / "stack"};
  core::PlatformInstall platform_;
};

// A dry run reports all three steps with their commands but runs none of them, so success is null
// rather than true or false.
TEST_F(SourceToolsTest, PartialDryRunShowsEveryStepWithOneFilesArgument) {
  const json out = load({.objects = std::vector<std::string>{"Документ.ЗаказКлиента"}, .update_db = true});
  ASSERT_EQ(out.at("status"), "ok") << out.dump();
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"status", "profile", "platform", "slug", "source_dir", "mode",
                                                    "executed", "success", "steps", "loaded_files",
                                                    "loaded_file_count"}));
  EXPECT_EQ(out.at("slug"), "demo");
  EXPECT_EQ(out.at("source_dir"), dump().string());
  EXPECT_EQ(out.at("mode"), "partial");
  EXPECT_TRUE(out.at("success").is_null());
  // The expected order puts the form's folder before the form's .xml, so the list is not a plain
  // string sort of the paths; the four entries are the object's whole subtree from the reference.
  const std::string files =
      "Documents/ЗаказКлиента.xml,Documents/ЗаказКлиента/Ext/ObjectModule.bsl,"
      "Documents/ЗаказКлиента/Forms/ФормаДокумента/Ext/Form.bin,Documents/ЗаказКлиента/Forms/ФормаДокумента.xml";
  const std::string load_cmd = out.at("steps").at("load").at("command");
  // The partial file list is one comma-joined argument, followed by -updateConfigDumpInfo.
  EXPECT_TRUE(load_cmd.starts_with(designer_head() + "/LoadConfigFromFiles " + dump().string() + " -files " + files +
                                   " -updateConfigDumpInfo /Out "))
      << load_cmd;
  // With no contexts given, the check runs with -ThinClient -Server.
  EXPECT_TRUE(out.at("steps").at("check_modules").at("command").get<std::string>().starts_with(
      designer_head() + "/CheckModules -ThinClient -Server /Out "));
  EXPECT_TRUE(out.at("steps").at("update_db").at("command").get<std::string>().starts_with(
      designer_head() + "/UpdateDBCfg /Out "));
  EXPECT_EQ(out.at("loaded_file_count"), 4);

  // The dry run still writes one audit line. Its args record the inputs as given, so files is an
  // empty array even though objects resolved to four files.
  const auto audit = core::get_runtime().audit.tail(5);
  ASSERT_EQ(audit.size(), 1U);
  EXPECT_EQ(audit[0].at("detail"), "dry-run");
  EXPECT_EQ(audit[0].at("status"), "ok");
  EXPECT_EQ(keys_of(audit[0].at("args")),
            (std::vector<std::string>{"profile", "slug", "platform", "objects", "files", "task_id", "extension",
                                      "update_db", "execute"}));
  EXPECT_EQ(audit[0].at("args").at("files"), json::array());
}

// Without the bookkeeping file, the partial load is refused before anything is audited, while a
// full load of the same dump goes ahead.
TEST_F(SourceToolsTest, PartialLoadNeedsTheDumpBookkeepingButAFullLoadDoesNot) {
  fs::remove(dump() / DUMP_INFO);
  const json refused = load({.objects = std::vector<std::string>{"Документ.ЗаказКлиента"}});
  EXPECT_EQ(refused.at("status"), "error");
  EXPECT_EQ(refused.at("error"),
            "partial load needs ConfigDumpInfo.xml in " + dump().string() +
                ", and it is not there. The dump carries no incremental bookkeeping (this is the case on platforms "
                "whose /DumpConfigToFiles has no -update), so the platform cannot place individual files into the "
                "configuration. Either re-dump with prepare_config_source, or load everything by omitting "
                "objects/files.");
  EXPECT_TRUE(core::get_runtime().audit.tail(5).empty());

  // An empty objects list counts as a full load, the same as leaving objects out; check=false
  // leaves load as the only step.
  const json full = load({.objects = std::vector<std::string>{}, .check = false});
  ASSERT_EQ(full.at("status"), "ok") << full.dump();
  EXPECT_EQ(full.at("mode"), "full");
  EXPECT_EQ(keys_of(full.at("steps")), std::vector<std::string>{"load"});
  EXPECT_EQ(full.at("steps").at("load").at("command").get<std::string>().find("-files"), std::string::npos);
  EXPECT_FALSE(full.contains("loaded_files"));
}

// Every case fails while the inputs are validated: nothing is launched and the audit stays empty.
TEST_F(SourceToolsTest, RefusalsBeforeAnythingRuns) {
  struct Case {
    LoadConfigSourceArgs args;
    std::string error;
  };
  const fs::path other = core::get_runtime().layout.config_source_dir("none");
  // The third case shows that all target problems are gathered into one message joined by "; ". It
  // also shows that the singular Документ is accepted as a kind while the plural Справочники is
  // not.
  const std::vector<Case> cases = {
      {{.slug = "None"}, "no config source 'none' at " + other.string() + " — run prepare_config_source first"},
      {{.task_id = "T1", .identity = "Agent"},
       "task agent/t1 has no files in its overlay area — send them with ext_sync(area='overlay') first"},
      {{.objects = std::vector<std::string>{"Документ.Нет", "Справочники.Х"},
        .files = std::vector<std::string>{"Documents/Нет.xml"}},
       "Документ.Нет: neither " + (dump() / "Documents" / "Нет.xml").string() + " nor " +
           (dump() / "Documents" / "Нет").string() +
           "/ exists in the dump; unknown metadata kind: 'Справочники'; file not found in the dump or overlay: "
           "Documents/Нет.xml"},
      {{.files = std::vector<std::string>{"../etc/passwd"}}, "'..' not allowed in path: '../etc/passwd'"},
  };
  for (const auto& c : cases) {
    const json out = load(c.args);
    EXPECT_EQ(out.at("status"), "error") << out.dump();
    EXPECT_EQ(out.value("error", ""), c.error);
  }
  EXPECT_TRUE(core::get_runtime().audit.tail(5).empty());
}

// _resolve_targets searches the reference and then the extra roots. An object is taken whole from
// the first root that has it, and explicit files are looked up in all of them.
TEST_F(SourceToolsTest, TargetsComeFromTheFirstRootThatHoldsTheObject) {
  overlay("Documents/Новый.xml", DOC_XML);
  overlay("Documents/Новый/Ext/ObjectModule.bsl", GOOD_MODULE);
  overlay("Documents/ЗаказКлиента/Forms/НоваяФорма.xml", DOC_XML);
  overlay("Documents/ЗаказКлиента/Ext/ObjectModule.bsl", BROKEN_MODULE);
  const std::vector<fs::path> roots{task().overlay()};

  // An object only the overlay has is taken from there.
  EXPECT_EQ(_resolve_targets(dump(), std::vector<std::string>{"Документ.Новый"}, std::nullopt, roots),
            (std::vector<std::string>{"Documents/Новый.xml", "Documents/Новый/Ext/ObjectModule.bsl"}));
  // An existing object comes from the reference alone: the overlay's new form is not in it...
  const auto existing = _resolve_targets(dump(), std::vector<std::string>{"Documents.ЗаказКлиента"}, std::nullopt, roots);
  EXPECT_EQ(existing.size(), 4U);
  EXPECT_EQ(std::count(existing.begin(), existing.end(), "Documents/ЗаказКлиента/Forms/НоваяФорма.xml"), 0);
  // ...unless it is named under files; repeats keep their first place.
  const auto named = _resolve_targets(
      dump(), std::vector<std::string>{"Documents.ЗаказКлиента"},
      std::vector<std::string>{" Documents\\ЗаказКлиента\\Forms\\НоваяФорма.xml ", "Documents/ЗаказКлиента.xml"},
      roots);
  EXPECT_EQ(named.size(), 5U);
  EXPECT_EQ(named.front(), "Documents/ЗаказКлиента.xml");
  EXPECT_EQ(named.back(), "Documents/ЗаказКлиента/Forms/НоваяФорма.xml");
  // Without the overlay root the new object is a problem.
  EXPECT_THROW(_resolve_targets(dump(), std::vector<std::string>{"Документ.Новый"}, std::nullopt), ToolInputError);
  EXPECT_THROW(_resolve_targets(dump(), std::nullopt, std::vector<std::string>{"/etc/passwd"}), core::SandboxError);
}

TEST_F(SourceToolsTest, ACommaInATargetPathIsRefused) {
  // "x,/etc/passwd" is a safe relative path, but inside the comma-separated -files list it would
  // become two entries, one of them absolute.
  overlay("x,/etc/passwd", "x");
  try {
    // The overlay root is passed and the file exists, so the refusal can only come from the comma
    // rule.
    _resolve_targets(dump(), std::nullopt, std::vector<std::string>{"x,/etc/passwd"}, {task().overlay()});
    FAIL() << "no ToolInputError";
  } catch (const ToolInputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "a path with a comma cannot be passed in the comma-separated -files list: x,/etc/passwd");
  }
}

// In a dry run with a task, source_dir already names the task's work tree, but the tree itself is
// not built.
TEST_F(SourceToolsTest, DryRunWithATaskBuildsNoWorkTree) {
  overlay("Documents/Новый.xml", DOC_XML);
  overlay("Documents/Новый/Ext/ObjectModule.bsl", GOOD_MODULE);
  const json out = load({.objects = std::vector<std::string>{"Документ.Новый"}, .task_id = "T1", .identity = "Agent"});
  ASSERT_EQ(out.at("status"), "ok") << out.dump();
  EXPECT_EQ(out.at("source_dir"), task().work().string());
  // overlay_files lists the module before the .xml, while loaded_files keeps the object's .xml
  // first, so the two lists are ordered differently.
  EXPECT_EQ(out.at("overlay"), (json{{"work_dir", task().work().string()},
                                     {"overlay_files", {"Documents/Новый/Ext/ObjectModule.bsl", "Documents/Новый.xml"}}}));
  EXPECT_EQ(out.at("loaded_files"), (json{"Documents/Новый.xml", "Documents/Новый/Ext/ObjectModule.bsl"}));
  EXPECT_FALSE(fs::exists(task().work()));
}

// The load of a broken module exits with success. Only check_modules (return code 101) exposes it,
// and that failure skips update_db and makes the call's overall success false.
TEST_F(SourceToolsTest, ExecutedLoadFromAnOverlayIsProvenByTheCheck) {
  overlay("Documents/ЗаказКлиента/Ext/ObjectModule.bsl", BROKEN_MODULE);
  // The lower-case task_id and identity reach the same agent/t1 overlay as T1 and Agent do
  // elsewhere.
  const LoadConfigSourceArgs args{.objects = std::vector<std::string>{"Документ.ЗаказКлиента"},
                                  .task_id = "t1",
                                  .identity = "agent",
                                  .update_db = true,
                                  .execute = true};
  const json broken = load(args);
  ASSERT_EQ(broken.at("status"), "ok") << broken.dump();
  EXPECT_EQ(broken.at("steps").at("load").at("success"), true) << broken.dump();
  EXPECT_EQ(broken.at("steps").at("check_modules").at("returncode"), 101);
  EXPECT_FALSE(broken.at("steps").contains("update_db"));
  EXPECT_EQ(broken.at("success"), false);
  ASSERT_FALSE(broken.at("diagnostics").empty());
  EXPECT_EQ(broken.at("diagnostics")[0].at("object"), "Document.ЗаказКлиента.ObjectModule");
  EXPECT_EQ(broken.at("diagnostics")[0].at("line"), 2);
  EXPECT_EQ(broken.at("note"),
            "A load that exits 0 does not mean the code compiles — read steps.check_modules and diagnostics.");
  // replaced lists the overlay files that took the place of reference files in the work tree.
  EXPECT_EQ(broken.at("overlay").at("replaced"), json{"Documents/ЗаказКлиента/Ext/ObjectModule.bsl"});
  // The broken code really reaches the infobase, because loading and checking are separate steps.
  EXPECT_EQ(base_files().at("Documents/ЗаказКлиента/Ext/ObjectModule.bsl"), BROKEN_MODULE);
  // The shared reference is never written through the work tree's links.
  EXPECT_EQ(read_file(dump() / "Documents/ЗаказКлиента/Ext/ObjectModule.bsl"), GOOD_MODULE);
  // The overall failure is audited as error even though the reply's status is ok.
  EXPECT_EQ(core::get_runtime().audit.tail(1).at(0).at("status"), "error");

  // A body that closes the procedure properly, so the same arguments now pass all three steps.
  const std::string fixed = "Процедура А()\r\n\tВозврат;\r\nКонецПроцедуры\r\n";
  overlay("Documents/ЗаказКлиента/Ext/ObjectModule.bsl", fixed);
  const json good = load(args);
  EXPECT_EQ(good.at("success"), true) << good.dump();
  EXPECT_EQ(keys_of(good.at("steps")), (std::vector<std::string>{"load", "check_modules", "update_db"}));
  EXPECT_FALSE(good.contains("diagnostics"));
  EXPECT_FALSE(good.contains("note"));
  EXPECT_EQ(base_files().at("Documents/ЗаказКлиента/Ext/ObjectModule.bsl"), fixed);
  EXPECT_EQ(json::parse(read_file(base() / "1Cv8.1CD")).at("config").at("applied"), true);
  EXPECT_EQ(core::get_runtime().audit.tail(1).at(0).at("status"), "ok");
}

// Malformed XML makes the load step fail, so neither the check nor update_db runs, and the
// infobase keeps the original XML.
TEST_F(SourceToolsTest, FailedLoadStopsBeforeTheCheck) {
  overlay("Documents/ЗаказКлиента.xml", "<MetaDataObject><Document></MetaDataObject>");
  const json out = load({.objects = std::vector<std::string>{"Документ.ЗаказКлиента"},
                         .task_id = "t1",
                         .identity = "agent",
                         .update_db = true,
                         .execute = true});
  ASSERT_EQ(out.at("status"), "ok") << out.dump();
  EXPECT_EQ(keys_of(out.at("steps")), std::vector<std::string>{"load"});
  EXPECT_EQ(out.at("steps").at("load").at("success"), false);
  EXPECT_EQ(out.at("success"), false);
  EXPECT_TRUE(out.contains("note"));
  EXPECT_EQ(base_files().at("Documents/ЗаказКлиента.xml"), DOC_XML);
}

// A dry check_modules has its own fixed key order. When no extension is named, the extension field
// reads (main), and -Extension goes before the contexts.
TEST_F(SourceToolsTest, CheckModulesContexts) {
  const json dry = check({.contexts = std::vector<std::string>{"-Server"}, .execute = false});
  ASSERT_EQ(dry.at("status"), "ok") << dry.dump();
  EXPECT_EQ(keys_of(dry), (std::vector<std::string>{"status", "profile", "platform", "extension", "executed",
                                                    "command", "dry_run"}));
  EXPECT_EQ(dry.at("extension"), "(main)");
  EXPECT_TRUE(dry.at("command").get<std::string>().starts_with(designer_head() + "/CheckModules -Server /Out "));
  // An empty contexts list falls back to -ThinClient -Server, just as when contexts is left out.
  const json ext = check({.extension = "Ext1", .contexts = std::vector<std::string>{}, .execute = false});
  EXPECT_EQ(ext.at("extension"), "Ext1");
  EXPECT_TRUE(ext.at("command").get<std::string>().starts_with(
      designer_head() + "/CheckModules -Extension Ext1 -ThinClient -Server /Out "));

  // A context is one key: it cannot smuggle a batch command of its own into the call.
  for (const std::string bad : {"/RestoreIB", "-Server /DumpIB", "Server", "-", ""}) {
    const json out = check({.contexts = std::vector<std::string>{"-ThinClient", bad}});
    EXPECT_EQ(out.at("status"), "error") << bad;
  }

  // Leaving execute unset runs the check, since passed and error_count appear only on executed
  // calls.
  const json passed = check({});
  EXPECT_EQ(passed.at("passed"), true) << passed.dump();
  EXPECT_EQ(passed.at("error_count"), 0);
  json files = base_files();
  // A broken common module is written straight into the infobase state, so the check fails with no
  // load step involved.
  files["CommonModules/Tools/Ext/Module.bsl"] = BROKEN_MODULE;
  json state = json::parse(read_file(base() / "1Cv8.1CD"));
  state["config"]["files"] = files;
  write_file(base() / "1Cv8.1CD", state.dump());
  const json failed = check({});
  EXPECT_EQ(keys_of(failed).back(), "error_count");
  EXPECT_EQ(failed.at("passed"), false);
  EXPECT_EQ(failed.at("returncode"), 101);
  // error_count is the last key and equals the number of parsed diagnostics; the file path
  // CommonModules/Tools/Ext/Module.bsl is reported as CommonModule.Tools.Module.
  EXPECT_EQ(failed.at("error_count"), failed.at("diagnostics").size());
  EXPECT_EQ(failed.at("diagnostics")[0].at("object"), "CommonModule.Tools.Module");
  EXPECT_EQ(core::get_runtime().audit.tail(1).at(0).at("status"), "error");
}

// The stray XML under Ext is not counted as an object, and the extra manager module raises
// ЗаказКлиента to five files.
TEST_F(SourceToolsTest, ListSourceObjects) {
  write_file(dump() / "Ext" / "Stray.xml", "not an object folder");
  write_file(dump() / "Documents" / "ЗаказКлиента" / "Ext" / "ManagerModule.bsl", "x");
  // The arguments are slug, kind, name filter and limit. The kind is trimmed, and the filter
  // ignores case, so it matches both documents: total 2. With limit 1, the upper-case
  // ЗАКАЗПоставщику sorts before ЗаказКлиента and is the one returned.
  const json some = parse(list_source_objects({"Demo", " Документ ", "ЗАКАЗ", 1}));
  ASSERT_EQ(some.at("status"), "ok") << some.dump();
  EXPECT_EQ(keys_of(some), (std::vector<std::string>{"status", "slug", "config_dir", "total", "returned",
                                                     "incremental_dump", "objects"}));
  EXPECT_EQ(some.at("slug"), "Demo");
  EXPECT_EQ(some.at("total"), 2);
  EXPECT_EQ(some.at("returned"), 1);
  EXPECT_EQ(some.at("incremental_dump"), true);
  EXPECT_EQ(some.at("objects"), json::parse(R"([{"object":"Documents.ЗАКАЗПоставщику","files":1}])"));

  // Limit 0 means no cap. Without a kind, the filter also matches the catalog; objects sort by
  // kind folder and then by name.
  const json all = parse(list_source_objects({"demo", "", "заказ", 0}));
  EXPECT_EQ(all.at("objects"), json::parse(R"([{"object":"Catalogs.Заказчики","files":1},
      {"object":"Documents.ЗАКАЗПоставщику","files":1},{"object":"Documents.ЗаказКлиента","files":5}])"));
  // Four objects in all: Configuration.xml and the Ext folder are not counted.
  EXPECT_EQ(parse(list_source_objects({"demo", "", "", 0})).at("total"), 4);

  EXPECT_EQ(parse(list_source_objects({"demo", "Справочники", "", 200})).at("error"),
            "unknown metadata kind: 'Справочники'");
  // The error names the directory for slug config, not for the name given, so this slug is
  // normalized to config before the lookup.
  EXPECT_EQ(parse(list_source_objects({"Нет такого", "", "", 200})).at("error"),
            "no config source 'Нет такого' at " + core::get_runtime().layout.config_source_dir("config").string() +
                " — run prepare_config_source first");
  EXPECT_EQ(parse(list_source_objects({"demo", "", "", -1})).at("status"), "error");

  // A registered export is found where the registry says, not under data/configs.
  const fs::path elsewhere = tmp_ / "exports" / "demo2";
  // A registered export has no ConfigDumpInfo, so it reports incremental_dump false, and its
  // directory comes from the registry entry.
  write_file(elsewhere / "Documents" / "Один.xml", DOC_XML);
  core::upsert_onec_config(core::get_runtime().layout.onec_configs_yaml(), "demo2", elsewhere.string());
  const json registered = parse(list_source_objects({"Demo2", "", "", 200}));
  EXPECT_EQ(registered.at("config_dir"), elsewhere.string());
  EXPECT_EQ(registered.at("incremental_dump"), false);
  EXPECT_EQ(registered.at("objects"), json::parse(R"([{"object":"Documents.Один","files":1}])"));
}

// Pins the order of the tools, their slow flags, the order of their parameters and three defaults.
TEST(SourceToolDecls, NamesParametersAndDefaults) {
  const auto decls = source_tool_decls();
  struct Row {
    std::string name;
    bool slow;
    std::vector<std::string> params;
  };
  const std::vector<Row> table = {
      {"list_source_objects", false, {"slug", "kind", "name_filter", "limit"}},
      {"load_config_source",
       true,
       {"profile", "slug", "objects", "files", "task_id", "identity", "extension", "check", "update_db",
        "platform_version", "execute"}},
      {"check_modules", true, {"profile", "extension", "contexts", "platform_version", "execute"}},
  };
  ASSERT_EQ(decls.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(decls[i].name, table[i].name);
    EXPECT_EQ(decls[i].slow, table[i].slow);
    std::vector<std::string> names;
    for (const auto& p : decls[i].params) names.push_back(p.name);
    EXPECT_EQ(names, table[i].params);
  }
  EXPECT_EQ(decls[1].params.back().default_value, json(false));  // load_config_source: dry run by default
  // check_modules executes by default, unlike load_config_source.
  EXPECT_EQ(decls[2].params.back().default_value, json(true));
  // The fourth parameter of list_source_objects is limit, which defaults to 200.
  EXPECT_EQ(decls[0].params[3].default_value, json(200));
}

}  // namespace
}  // namespace ondrel::tools
