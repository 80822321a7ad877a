// The deploy tools on a real stack root: ext_sync's payload limit at its boundary, per-file
// records and rejections, mirror mode; ext_pull's read-back; list_tasks; the verification rule
// read from the audit log; and ext_verify / ext_publish on the platform stand-in (scratch copy
// reused or removed, failed load, refusals, no secret anywhere).
#include "tools/deploy_tools.h"

#include <map>

#include <gtest/gtest.h>

#include "platform_tree.h"
#include "stack_fixture.h"
#include "tools/clone_tools.h"
#include "util/yaml_json.h"
#include "util/yaml_load.h"

namespace ondrel::tools {
namespace {

using ondrel::testing::emulator_platform;
using ondrel::testing::read_file;
using ondrel::testing::StackGuard;
using ondrel::testing::TempTree;
using ondrel::testing::write_file;

// The password given to the infobase user and to the file profile; the verify and publish helpers
// check that its "s3cret" part never appears in a tool result, and one test also checks the audit
// log file for it.
const std::string SECRET = "pw s3cret";

// Tool results come back as YAML text; loading it and converting it to JSON lets tests compare
// whole structures and key orders.
json parse(const std::string& yaml) { return util::yaml_to_json(util::load_yaml(yaml, "tool result")); }

// Keys come out in the json object's own iteration order; since the expected lists below are not
// alphabetical, these checks hold only because the json type keeps insertion order.
std::vector<std::string> keys_of(const json& mapping) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : mapping.items()) keys.push_back(key);
  return keys;
}

// Reserving first avoids regrowth on the multi-megabyte payloads; repeat("ж", 1000000) is
// 2,000,000 bytes but one million code points.
std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// FileEntry is initialised by position as path, text, content_b64, sha1; a text entry leaves
// content_b64 empty and may claim a digest.
FileEntry text_file(std::string path, std::string text, std::optional<std::string> sha1 = std::nullopt) {
  return {std::move(path), std::move(text), std::nullopt, std::move(sha1)};
}

// A base64 entry carries no text and no claimed digest.
FileEntry b64_file(std::string path, std::string b64) { return {std::move(path), std::nullopt, std::move(b64), {}}; }

// Each test gets a fresh temporary tree with a stack rooted at tmp_/stack; stack_ is built from
// tmp_, so tmp_ must stay declared first.
class DeployTest : public ::testing::Test {
 protected:
  core::Runtime& rt() { return core::get_runtime(); }
  // Where ext_sync places a task, data/tasks/<identity>/<task>, with both parts already in slug
  // form such as "agent-7" and "task-1".
  fs::path task_root(const std::string& identity, const std::string& task) const {
    return tmp_ / "stack" / "data" / "tasks" / identity / task;
  }
  json sync(ExtSyncArgs args) { return parse(ext_sync(args)); }
  // Looks at no more than the newest 1000 audit entries; tests treat the result's front as the
  // oldest call and back() as the latest.
  std::vector<json> audit(const std::string& tool) {
    std::vector<json> out;
    for (auto& entry : rt().audit.tail(1000)) {
      if (entry.at("tool") == tool) out.push_back(entry);
    }
    return out;
  }

  TempTree tmp_;
  StackGuard stack_{tmp_ / "stack"};
};

TEST_F(DeployTest, PayloadLimitCountsCodePointsAndWritesNothingOverIt) {
  // 'ж' is two bytes in UTF-8 but one code point; base64 characters count one each.
  const std::size_t cyrillic = 1000000;
  // With the 2097152 limit shown in the error below: 2097152 - 1000000 = 1097152, /4 = 274288
  // units of 4 characters, landing exactly on the limit.
  const std::string b64 = repeat("QUJD", (MAX_PAYLOAD_BYTES - cyrillic) / 4);  // "ABC" repeated
  ASSERT_EQ(cyrillic + b64.size(), MAX_PAYLOAD_BYTES);

  // At exactly the limit, both files are stored.
  const json at_limit =
      sync({"t1", {text_file("a.txt", repeat("ж", cyrillic)), b64_file("b.bin", b64)}, "ext", "agent", false});
  ASSERT_EQ(at_limit.at("status"), "ok") << at_limit.dump().substr(0, 300);
  EXPECT_EQ(at_limit.at("accepted"), 2);

  // One more code point makes 2097153, and the whole call is refused: neither file is written.
  const json over =
      sync({"t2", {text_file("a.txt", repeat("ж", cyrillic + 1)), b64_file("b.bin", b64)}, "ext", "agent", false});
  EXPECT_EQ(over, (json{{"status", "error"},
                        {"error", "payload is 2097153 bytes, over the 2097152-byte limit for one call — send the "
                                  "files in several calls (the sandbox keeps what arrived)"}}));
  // The task's ext directory is created before the size check, so it exists but stays empty.
  EXPECT_TRUE(fs::is_directory(task_root("agent", "t2") / "ext"));
  EXPECT_TRUE(fs::is_empty(task_root("agent", "t2") / "ext"));
  EXPECT_EQ(audit("ext_sync").size(), 1u);  // only the accepted call
}

TEST_F(DeployTest, NoFilesOrUnknownArea) {
  EXPECT_EQ(parse(ext_sync({"t", {}, "ext", "agent", false})).at("error"), "no files given");
  EXPECT_FALSE(fs::exists(task_root("agent", "t")));

  // The area is checked against ext and overlay only, after the task directory has been created,
  // and the error is not audited.
  const json bad = parse(ext_sync({"t", {text_file("a.bsl", "x")}, "src", "agent", false}));
  EXPECT_EQ(bad.at("error"), "unknown area 'src' (expected 'ext' or 'overlay')");
  EXPECT_TRUE(fs::is_directory(task_root("agent", "t")));  // the task directory came first
  EXPECT_TRUE(audit("ext_sync").empty());
}

// Text is stored with CRLF endings and a UTF-8 BOM; the record reports the stored bytes, the
// normalisations made and any claimed digest that differs.
TEST_F(DeployTest, RecordsReportFixesAndClaimedDigests) {
  const std::string lf = "Процедура А()\nКонецПроцедуры\n";
  // The expected bytes on disk for lf: BOM, then CRLF line breaks.
  const std::string stored = "\xEF\xBB\xBF" + std::string("Процедура А()\r\nКонецПроцедуры\r\n");
  const std::string stored_sha1 = core::sha1_bytes(stored);
  // The stored digest in upper case, to show that digest comparison ignores case.
  std::string upper = stored_sha1;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Identity " Agent 7 " and task "Task 1" become the slugs "agent-7" and "task-1" (trimmed,
  // lower-cased, spaces turned to hyphens), as task_root below expects.
  const json out = sync({"Task 1",
                         {text_file("Ext/Module.bsl", lf, core::sha1_bytes(lf)),
                          text_file("Ext/Same.bsl", lf, upper), b64_file("Form.bin", "AAEC")},
                         "ext", " Agent 7 ", false});
  ASSERT_EQ(out.at("status"), "ok") << out.dump();
  // Success key order; "removed" and "rejected" are left out when mirror mode is off and nothing
  // was refused.
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"status", "task", "area", "dir", "accepted", "files"}));
  const fs::path root = task_root("agent-7", "task-1");
  EXPECT_EQ(out.at("task"), (json{{"identity", "agent-7"},
                                  {"task_id", "task-1"},
                                  {"root", root.string()},
                                  {"ext", (root / "ext").string()},
                                  {"overlay", (root / "overlay").string()}}));
  EXPECT_EQ(out.at("dir"), (root / "ext").string());

  const json& files = out.at("files");
  ASSERT_EQ(files.size(), 3u);
  // The first entry claimed the digest of the LF text, not of the stored bytes, so sha1_claimed
  // and a note are added after the normalisation list.
  EXPECT_EQ(keys_of(files[0]),
            (std::vector<std::string>{"path", "sha1", "bytes", "action", "fixed", "sha1_claimed", "note"}));
  // sha1 and bytes describe the bytes on disk, not what was sent.
  EXPECT_EQ(files[0].at("sha1"), stored_sha1);
  EXPECT_EQ(files[0].at("bytes"), stored.size());
  EXPECT_EQ(files[0].at("fixed"), (json{"line endings normalised", "BOM added"}));
  EXPECT_EQ(files[0].at("sha1_claimed"), core::sha1_bytes(lf));
  EXPECT_EQ(files[0].at("note"), "sha1 differs — the stored file was normalised or altered in transit");
  // The same digest in upper case is no difference.
  EXPECT_EQ(keys_of(files[1]), (std::vector<std::string>{"path", "sha1", "bytes", "action", "fixed"}));
  // A base64 entry is written as decoded, so it has no normalisation list and no claim, and its
  // record has only four keys.
  EXPECT_EQ(files[2], (json{{"path", "Form.bin"},
                            {"sha1", core::sha1_bytes(std::string("\x00\x01\x02", 3))},
                            {"bytes", 3},
                            {"action", "written"}}));
  EXPECT_EQ(read_file(root / "ext" / "Ext" / "Module.bsl"), stored);

  // Re-sent unchanged: same digest, nothing written, the fixes still told.
  const json again = sync({"Task 1", {text_file("Ext/Module.bsl", lf)}, "ext", " Agent 7 ", false});
  EXPECT_EQ(again.at("files")[0].at("action"), "unchanged");
  EXPECT_EQ(again.at("files")[0].at("sha1"), stored_sha1);
  EXPECT_EQ(again.at("files")[0].at("fixed"), (json{"line endings normalised", "BOM added"}));

  // Both calls are audited with counts, not contents: files is the number of entries sent and
  // removed is 0 outside mirror mode; a clean call has no detail.
  const auto entries = audit("ext_sync");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("args"), (json{{"identity", "agent-7"}, {"task_id", "task-1"}, {"area", "ext"},
                                         {"files", 3}, {"removed", 0}}));
  EXPECT_EQ(entries[0].at("status"), "ok");
  EXPECT_FALSE(entries[0].contains("detail"));
}

// Refused entries are listed in input order with their reasons while the valid ones are still
// stored; any refusal makes the audit status "error" although the result status stays "ok".
TEST_F(DeployTest, RejectionsAreListedAndTheRestIsStored) {
  // Of seven entries only good.bsl and last.xml are valid; the rest cover an absolute path, both
  // contents, bad base64, no content and a ".." segment.
  const json out = sync({"t",
                         {text_file("/x.bsl", "a"), text_file("good.bsl", "b"),
                          FileEntry{"both.bsl", "a", "YQ==", {}}, b64_file("bad.bin", "a b"),
                          FileEntry{"none.bsl", {}, {}, {}}, text_file("a/../b.bsl", "c"), text_file("last.xml", "d")},
                         "overlay", "agent", false});
  ASSERT_EQ(out.at("status"), "ok") << out.dump();
  EXPECT_EQ(out.at("accepted"), 2);
  EXPECT_EQ(out.at("files")[0].at("path"), "good.bsl");
  EXPECT_EQ(out.at("files")[1].at("path"), "last.xml");
  const json& rejected = out.at("rejected");
  ASSERT_EQ(rejected.size(), 5u);
  EXPECT_EQ(rejected[0], "absolute path not allowed: '/x.bsl'");
  EXPECT_EQ(rejected[1], "both.bsl: give either text or content_b64, not both");
  // Only the prefix is fixed; the decoder's own detail follows it.
  EXPECT_EQ(rejected[2].get<std::string>().rfind("bad.bin: content_b64 is not valid base64 (", 0), 0u);
  EXPECT_EQ(rejected[3], "none.bsl: no content (need text or content_b64)");
  EXPECT_EQ(rejected[4], "'..' not allowed in path: 'a/../b.bsl'");
  // "removed" appears only in mirror mode.
  EXPECT_FALSE(out.contains("removed"));
  EXPECT_TRUE(fs::exists(task_root("agent", "t") / "overlay" / "last.xml"));

  const auto entries = audit("ext_sync");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("status"), "error");
  // The audit detail is the refusal messages joined with "; ".
  std::string joined;
  for (const auto& message : rejected) joined += (joined.empty() ? "" : "; ") + message.get<std::string>();
  EXPECT_EQ(entries[0].at("detail"), joined);
  EXPECT_EQ(entries[0].at("args").at("area"), "overlay");
}

// Mirror mode deletes every file in the area that is not an accepted path of this call, including
// files that were named in the call but refused.
TEST_F(DeployTest, MirrorModeKeepsExactlyTheAcceptedPaths) {
  ASSERT_EQ(sync({"t",
                  {text_file("keep.bsl", "1"), text_file("sub/deep/old.bsl", "2"), text_file("refused.xml", "3"),
                   text_file("other.txt", "4")},
                  "ext", "agent", false})
                .at("accepted"),
            4);
  // keep.bsl is re-sent unchanged; refused.xml is named but rejected, so it goes as well.
  const json out = sync({"t", {text_file("keep.bsl", "1"), FileEntry{"refused.xml", "3", "Mw==", {}}}, "ext",
                         "agent", true});
  ASSERT_EQ(out.at("status"), "ok") << out.dump();
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"status", "task", "area", "dir", "accepted", "files", "removed",
                                                    "rejected"}));
  EXPECT_EQ(out.at("files")[0].at("action"), "unchanged");
  EXPECT_EQ(out.at("removed"), (json{"sub/deep/old.bsl", "refused.xml", "other.txt"}));
  // A recursive walk would also list the directories sub and sub/deep, so finding only keep.bsl
  // shows that emptied directories are removed too.
  const fs::path ext = task_root("agent", "t") / "ext";
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(ext)) left.push_back(fs::relative(entry.path(), ext));
  EXPECT_EQ(left, (std::vector<std::string>{"keep.bsl"}));
  // The audit records how many files were removed, not their names.
  EXPECT_EQ(audit("ext_sync").back().at("args").at("removed"), 3);
}

// Without text requested, ext_pull lists path, digest and size; with it, UTF-8 files come back
// with LF-only text, and a file that is not UTF-8 gets an error in place of text.
TEST_F(DeployTest, PullReadsTextBackAsWritten) {
  ASSERT_EQ(sync({"t", {text_file("Ext/Module.bsl", "а\r\nб\rв\n"), b64_file("pic.png", "iVBO")}, "ext", "agent",
                  false})
                .at("status"),
            "ok");
  const fs::path ext = task_root("agent", "t") / "ext";
  // Written straight to disk, bypassing ext_sync, with bytes that are not valid UTF-8.
  write_file(ext / "broken.txt", "\xFF\xFE\x00 edited on the host");  // not UTF-8

  const json listed = parse(ext_pull({"t", "ext", "agent", false}));
  EXPECT_EQ(keys_of(listed), (std::vector<std::string>{"status", "task", "area", "dir", "count", "files"}));
  EXPECT_EQ(listed.at("count"), 3);
  for (const auto& file : listed.at("files")) EXPECT_EQ(keys_of(file), (std::vector<std::string>{"path", "sha1", "bytes"}));

  // The expected order Ext/Module.bsl, broken.txt, pic.png is byte order, where upper case comes
  // before lower case.
  const json out = parse(ext_pull({"t", "ext", "agent", true}));
  const json& files = out.at("files");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].at("path"), "Ext/Module.bsl");
  // The stored CRLF and the lone CR both come back as LF, and the text carries no BOM.
  EXPECT_EQ(files[0].at("text"), "а\nб\nв\n");
  EXPECT_EQ(files[1].at("path"), "broken.txt");
  EXPECT_FALSE(files[1].contains("text"));
  EXPECT_FALSE(files[1].at("error").get<std::string>().empty());
  // pic.png gets neither text nor an error.
  EXPECT_EQ(keys_of(files[2]), (std::vector<std::string>{"path", "sha1", "bytes"}));

  // An existing task with nothing in overlay gives count 0, not an error.
  EXPECT_EQ(parse(ext_pull({"t", "overlay", "agent", false})).at("count"), 0);
  // Unlike ext_sync, a pull for an unknown task does not create its directory, and ext_pull calls
  // are never audited.
  EXPECT_EQ(parse(ext_pull({"nope", "ext", "agent", false})).at("error"), "task agent/nope has no ext area yet");
  EXPECT_EQ(parse(ext_pull({"t", "../x", "agent", false})).at("error"),
            "unknown area '../x' (expected 'ext' or 'overlay')");
  EXPECT_FALSE(fs::exists(task_root("agent", "nope")));
  EXPECT_TRUE(audit("ext_pull").empty());
}

// Tasks are sorted by identity, then by task id; files are counted at any depth (d/y.bsl counts),
// and stray files at the identity or tasks level are skipped.
TEST_F(DeployTest, ListTasks) {
  const fs::path tasks = tmp_ / "stack" / "data" / "tasks";
  // With no tasks directory, the result has no tasks_dir key and an empty list.
  fs::remove_all(tasks);
  EXPECT_EQ(parse(list_tasks({})), (json{{"status", "ok"}, {"count", 0}, {"tasks", json::array()}}));

  sync({"b-task", {text_file("x.bsl", "1"), text_file("d/y.bsl", "2")}, "ext", "zed", false});
  sync({"a-task", {text_file("o.xml", "1")}, "overlay", "zed", false});
  sync({"only", {text_file("x.bsl", "1")}, "ext", "Иванов", false});  // identity slug: anonymous
  write_file(tasks / "zed" / "stray.txt", "ignored");
  write_file(tasks / "stray.txt", "ignored");

  const json all = parse(list_tasks({}));
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"status", "count", "tasks_dir", "tasks"}));
  EXPECT_EQ(all.at("tasks_dir"), tasks.string());
  EXPECT_EQ(all.at("tasks"), json::parse(R"([
    {"identity": "anonymous", "task_id": "only", "ext_files": 1, "overlay_files": 0},
    {"identity": "zed", "task_id": "a-task", "ext_files": 0, "overlay_files": 1},
    {"identity": "zed", "task_id": "b-task", "ext_files": 2, "overlay_files": 0}])"));
  EXPECT_EQ(all.at("count"), 3);

  // The filter is slugged like identities, so "Петров" matches the "anonymous" task that came from
  // "Иванов", and "ZED" matches "zed".
  const json one = parse(list_tasks({"Петров"}));
  EXPECT_EQ(one.at("count"), 1);
  EXPECT_EQ(one.at("tasks")[0].at("identity"), "anonymous");
  EXPECT_EQ(parse(list_tasks({"ZED"})).at("count"), 2);
  EXPECT_EQ(parse(list_tasks({"nobody"})).at("tasks"), json::array());
}

// A task counts as verified only when the newest matching ext_verify entry (same identity, task
// and exact extension name) within the newest 500 audit entries has status ok and execute true or
// absent.
TEST_F(DeployTest, LastVerificationDecides) {
  const core::TaskDir task = _task(rt(), "agent", "t1");
  // Records an audit entry shaped like one written by ext_verify; a null execute leaves the key
  // out.
  const auto verify = [&](const std::string& status, json execute, const std::string& extension = "Ext1",
                          const std::string& task_id = "t1", const std::string& identity = "agent") {
    json args{{"identity", identity}, {"task_id", task_id}, {"profile", "p"}, {"extension", extension},
              {"platform", "8.3.24.1467"}};
    if (!execute.is_null()) args["execute"] = execute;
    rt().audit.record("ext_verify", args, status);
  };
  EXPECT_FALSE(_last_verify_passed(rt(), task, "Ext1"));  // no log at all

  verify("ok", true);
  EXPECT_TRUE(_last_verify_passed(rt(), task, "Ext1"));
  EXPECT_FALSE(_last_verify_passed(rt(), task, "ext1"));  // exact name
  EXPECT_FALSE(_last_verify_passed(rt(), _task(rt(), "other", "t1"), "Ext1"));

  // Entries of other tasks, identities, extensions and tools do not decide.
  verify("error", true, "Ext2");
  verify("error", true, "Ext1", "t2");
  verify("error", true, "Ext1", "t1", "someone");
  rt().audit.record("ext_publish", {{"identity", "agent"}, {"task_id", "t1"}, {"extension", "Ext1"}}, "error");
  EXPECT_TRUE(_last_verify_passed(rt(), task, "Ext1"));

  verify("ok", false);  // a newer dry run undoes the pass
  EXPECT_FALSE(_last_verify_passed(rt(), task, "Ext1"));
  verify("ok", nullptr);  // no execute argument counts as executed
  EXPECT_TRUE(_last_verify_passed(rt(), task, "Ext1"));
  verify("error", nullptr);  // a failed load
  EXPECT_FALSE(_last_verify_passed(rt(), task, "Ext1"));
  verify("ok", true);
  EXPECT_TRUE(_last_verify_passed(rt(), task, "Ext1"));

  // 499 more entries put the last verification at position 500 from the newest; one more pushes it
  // out of the window.
  for (int i = 0; i < 499; ++i) rt().audit.record("list_tasks");
  EXPECT_TRUE(_last_verify_passed(rt(), task, "Ext1"));  // still the 500th newest
  rt().audit.record("list_tasks");
  EXPECT_FALSE(_last_verify_passed(rt(), task, "Ext1"));  // aged out
}

// ext_verify and ext_publish on the stand-in: the resolver hands over the build directly.
class GateTest : public DeployTest {
 protected:
  // Builds an emulator platform and a file infobase whose user has the secret password, then
  // profiles "Склад" (file, pointing at it) and "srv" (server); unknown profile names throw
  // ToolInputError, which the tools report as error results.
  void SetUp() override {
    platform_ = emulator_platform(tmp_ / "bin", "8.3.24.1467");
    // Infobase state with no extensions, so any load into the source base would show up in
    // "extensions".
    const json state{{"format", "onec-emulator-infobase/1"},
                     {"locale", "ru_RU"},
                     {"name", ""},
                     {"users", json::array({json{{"name", "Admin"}, {"password", SECRET}}})},
                     {"config", {{"applied", true}, {"files", json::object()}}},
                     {"extensions", json::array()},
                     {"data", json::object()}};
    write_file(base_dir() / _BASE_FILE, state.dump());
    profiles_["Склад"] = json{{"kind", "file"}, {"file", base_dir().string()}, {"ib_user", "Admin"},
                              {"ib_password", SECRET}};
    profiles_["srv"] = json{{"kind", "server"}, {"srvr", "s"}, {"ref", "r"}};
    resolver_ = [this](const std::string& name, const std::optional<std::string>&) {
      const auto it = profiles_.find(name);
      if (it == profiles_.end()) throw ToolInputError("no such profile: '" + name + "'");
      return OperationContext{core::get_runtime(), it->second, platform_};
    };
  }

  fs::path base_dir() const { return tmp_ / "bases" / "sklad"; }
  // ext_verify keeps its scratch copy at data/backups/scratch/config-<task id>, here for task "t".
  fs::path scratch() const { return tmp_ / "stack" / "data" / "backups" / "scratch" / "config-t"; }

  // Configuration.xml names the extension Ext1, and one common module carries the given code.
  void send_extension(const std::string& module) {
    const std::string configuration =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MetaDataObject><Configuration><Properties><Name>Ext1</Name>"
        "</Properties></Configuration></MetaDataObject>\n";
    const json out = sync({"t",
                           {text_file("Configuration.xml", configuration),
                            text_file("CommonModules/Tools/Ext/Module.bsl", module)},
                           "ext", "agent", false});
    ASSERT_EQ(out.at("status"), "ok") << out.dump();
  }
  // Each raw result is checked for the secret before it is parsed.
  json verify(ExtVerifyArgs args) {
    const std::string text = ext_verify(args, resolver_);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    return parse(text);
  }
  json publish(ExtPublishArgs args) {
    const std::string text = ext_publish(args, resolver_);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    return parse(text);
  }

  core::PlatformInstall platform_;
  std::map<std::string, json> profiles_;
  ProfileResolver resolver_;
};

// Each refusal returns an error before a scratch copy is made or an audit entry is written.
TEST_F(GateTest, RefusalsBeforeAnythingRuns) {
  const fs::path ext = task_root("agent", "t") / "ext";
  EXPECT_EQ(verify({"t", "Склад", "Ext1", "agent"}).at("error"),
            "no Configuration.xml in " + ext.string() +
                " — the extension is not assembled. Send its sources with ext_sync first.");
  EXPECT_EQ(publish({"t", "Склад", "Ext1", "agent"}).at("error"),
            "no Configuration.xml in " + ext.string() + " — nothing to publish");
  send_extension("Процедура А()\nКонецПроцедуры\n");
  EXPECT_EQ(verify({"t", "nope", "Ext1", "agent"}).at("error"), "no such profile: 'nope'");
  EXPECT_EQ(verify({"t", "srv", "Ext1", "agent"}).at("error"),
            "ext_verify makes a scratch copy of a file infobase; for a client-server base make one with "
            "prepare_test_copy and then use ext_publish against that copy's profile.");
  // The gate is checked before the profile is looked up.
  EXPECT_EQ(publish({"t", "nope", "Ext'1", "agent"}).at("error"),
            "task agent/t has no passing ext_verify for extension \"Ext'1\" — run ext_verify first, or pass "
            "require_verified=false if you are deliberately publishing unchecked sources");
  // Even the scratch root directory is never created.
  EXPECT_FALSE(fs::exists(scratch().parent_path()));
  EXPECT_TRUE(audit("ext_verify").empty());
  EXPECT_TRUE(audit("ext_publish").empty());
}

// A failing check keeps the copy; a later run with fresh=false reuses it and, with
// keep_scratch=false, deletes it after passing.
TEST_F(GateTest, ScratchCopyIsMadeReusedAndRemoved) {
  send_extension("Функция Ф()\n\tВозврат 1;\n");  // КонецФункции missing
  const json failed = verify({"t", "Склад", "Ext1", "agent"});
  ASSERT_EQ(failed.at("status"), "ok") << failed.dump();
  EXPECT_EQ(keys_of(failed), (std::vector<std::string>{"status", "task", "profile", "platform", "extension",
                                                       "executed", "passed", "reason", "scratch", "diagnostics",
                                                       "error_count", "steps"}));
  EXPECT_EQ(failed.at("passed"), false);
  EXPECT_EQ(failed.at("reason"), "CheckModules нашёл ошибки");
  EXPECT_EQ(failed.at("scratch"), scratch().string());
  ASSERT_EQ(failed.at("error_count"), 1);
  EXPECT_EQ(failed.at("diagnostics")[0].at("object"), "CommonModule.Tools.Module");
  EXPECT_EQ(failed.at("diagnostics")[0].at("line"), 1);
  EXPECT_EQ(failed.at("steps").at("scratch").at("dest"), (scratch() / _BASE_FILE).string());
  EXPECT_EQ(keys_of(failed.at("steps")), (std::vector<std::string>{"scratch", "load", "check_modules"}));
  // The password in the load command appears masked as /P***.
  EXPECT_NE(failed.at("steps").at("load").at("command").get<std::string>().find("/P*** "), std::string::npos);
  EXPECT_TRUE(fs::exists(scratch() / _BASE_FILE));
  // The load went into the scratch copy only.
  EXPECT_EQ(json::parse(read_file(base_dir() / _BASE_FILE)).at("extensions"), json::array());  // source untouched

  send_extension("Функция Ф()\n\tВозврат 1;\nКонецФункции\n");
  // Fifth and sixth fields: fresh=false, keep_scratch=false.
  const json passed = verify({"t", "Склад", "Ext1", "agent", false, false});
  EXPECT_EQ(passed.at("passed"), true) << passed.dump();
  EXPECT_EQ(passed.at("reason"), "CheckModules: синтаксических ошибок не обнаружено");
  EXPECT_EQ(passed.at("steps").at("scratch"), (json{{"reused", scratch().string()}}));
  EXPECT_EQ(passed.at("steps").at("scratch_removed"), true);
  EXPECT_FALSE(fs::exists(scratch()));

  // Failing and passing checks are audited as error and ok, and the ok entry records execute true,
  // which is what the publish gate reads.
  const auto entries = audit("ext_verify");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("status"), "error");
  EXPECT_EQ(entries[1].at("status"), "ok");
  EXPECT_EQ(entries[1].at("args"), (json{{"identity", "agent"}, {"task_id", "t"}, {"profile", "Склад"},
                                         {"extension", "Ext1"}, {"platform", "8.3.24.1467"}, {"execute", true}}));
  // The audit log file on disk holds no secret either.
  const std::string logs = read_file(rt().audit.path());
  EXPECT_EQ(logs.find("s3cret"), std::string::npos);

  // fresh=false without a base makes a new copy.
  const json remade = verify({"t", "Склад", "Ext1", "agent", false});
  EXPECT_EQ(remade.at("steps").at("scratch").at("success"), true) << remade.dump();

  // execute defaults to false, so publish returns the command as a dry run; the gate passes
  // because the newest verification passed.
  const json dry = publish({"t", "Склад", "Ext1", "agent"});
  EXPECT_EQ(keys_of(dry), (std::vector<std::string>{"status", "task", "profile", "platform", "extension",
                                                    "source_dir", "note", "executed", "command", "dry_run"}));
  EXPECT_EQ(dry.at("note"), "Publishing does not re-check the code; ext_verify does that.");
  const std::string ext = (task_root("agent", "t") / "ext").string();
  // The command loads from the task's ext directory into extension Ext1 and then updates the
  // database configuration for it.
  EXPECT_NE(dry.at("command").get<std::string>().find("/LoadConfigFromFiles " + ext +
                                                      " -Extension Ext1 /UpdateDBCfg -Extension Ext1 /Out "),
            std::string::npos)
      << dry.at("command");
  EXPECT_EQ(audit("ext_publish").back().at("detail"), "dry-run");
}

// A malformed Configuration.xml makes the load exit with code 1, so the module check is skipped
// and the load log is returned.
TEST_F(GateTest, FailedLoadKeepsTheCopyAndRunsNoCheck) {
  const json sent = sync({"t", {text_file("Configuration.xml", "<MetaDataObject><Configuration>")}, "ext", "agent",
                             false});
  ASSERT_EQ(sent.at("status"), "ok");
  // fresh=true, keep_scratch=false.
  const json out = verify({"t", "Склад", "Ext1", "agent", true, false});
  ASSERT_EQ(out.at("status"), "ok") << out.dump();
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"status", "task", "profile", "platform", "extension", "passed",
                                                    "reason", "steps", "log"}));
  EXPECT_EQ(out.at("reason"), "загрузка расширения не прошла (exit=1) — это ошибка в XML, а не в коде модулей");
  EXPECT_NE(out.at("log").get<std::string>().find("malformed XML"), std::string::npos) << out.at("log");
  EXPECT_EQ(keys_of(out.at("steps")), (std::vector<std::string>{"scratch", "load"}));
  EXPECT_TRUE(fs::exists(scratch() / _BASE_FILE));  // kept despite keep_scratch=false
  const auto entries = audit("ext_verify");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("status"), "error");
  EXPECT_EQ(entries[0].at("detail"), "load failed");
  // This entry has no execute key, but its error status keeps the gate shut.
  EXPECT_FALSE(entries[0].at("args").contains("execute"));
}

// The last field is execute=false, so nothing runs and passed and reason are null.
TEST_F(GateTest, DryRunVerificationRunsNothingAndDoesNotCount) {
  send_extension("Процедура А()\nКонецПроцедуры\n");
  const json dry = verify({"t", "Склад", "Ext1", "agent", true, true, std::nullopt, false});
  ASSERT_EQ(dry.at("status"), "ok") << dry.dump();
  EXPECT_EQ(dry.at("executed"), false);
  EXPECT_TRUE(dry.at("passed").is_null());
  EXPECT_TRUE(dry.at("reason").is_null());
  EXPECT_EQ(dry.at("diagnostics"), json::array());
  EXPECT_EQ(dry.at("steps").at("scratch").at("dry_run"), true);
  EXPECT_EQ(dry.at("steps").at("check_modules").at("dry_run"), true);
  EXPECT_FALSE(fs::exists(scratch()));
  // The task's _logs directory exists but stays empty: no process was started.
  EXPECT_TRUE(fs::is_empty(task_root("agent", "t") / "_logs"));
  EXPECT_EQ(audit("ext_verify").back().at("detail"), "dry-run");
  // The dry-run entry records execute false, so the gate refuses.
  EXPECT_EQ(publish({"t", "Склад", "Ext1", "agent"}).at("status"), "error");
  // With both flags false, publish skips the gate and returns a dry run.
  EXPECT_EQ(publish({"t", "Склад", "Ext1", "agent", false, false}).at("dry_run"), true);
}

// Declarations come in catalogue order, and only ext_verify and ext_publish are marked slow.
TEST(DeployDecls, OrderSlownessAndDefaults) {
  const auto decls = deploy_tool_decls();
  std::vector<std::string> names;
  for (const auto& decl : decls) names.push_back(decl.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ext_sync", "ext_pull", "list_tasks", "ext_verify", "ext_publish"}));
  EXPECT_EQ((std::vector<bool>{decls[0].slow, decls[1].slow, decls[2].slow, decls[3].slow, decls[4].slow}),
            (std::vector<bool>{false, false, false, true, true}));
  // Gives "<required>" for a parameter with no default and "<missing>" for an unknown name.
  const auto default_of = [&](std::size_t tool, const std::string& name) {
    for (const auto& p : decls[tool].params) {
      if (p.name == name) return p.default_value.value_or(json("<required>"));
    }
    return json("<missing>");
  };
  EXPECT_EQ(default_of(0, "area"), "ext");
  EXPECT_EQ(default_of(0, "files"), "<required>");
  EXPECT_EQ(default_of(2, "identity"), "");
  EXPECT_EQ(default_of(3, "execute"), true);
  EXPECT_EQ(default_of(4, "execute"), false);
  EXPECT_EQ(default_of(4, "require_verified"), true);
}

// A null sha1 becomes empty and a missing path becomes "" (left for ext_sync to refuse); a
// non-string text throws ToolInputError.
TEST(DeployDecls, FileEntriesFromJson) {
  const auto entries =
      file_entries(json::parse(R"([{"path": "a.bsl", "text": "x", "sha1": null}, {"content_b64": "YQ=="}])"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "a.bsl");
  EXPECT_EQ(entries[0].text, "x");
  EXPECT_FALSE(entries[0].sha1);
  EXPECT_EQ(entries[1].path, "");
  EXPECT_EQ(entries[1].content_b64, "YQ==");
  EXPECT_THROW(file_entries(json::parse(R"([{"path": "a", "text": 5}])")), ToolInputError);
}

}  // namespace
}  // namespace ondrel::tools
