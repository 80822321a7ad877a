// The profile tools on a real runtime over a temporary stack: result texts, validation, audit
// entries, store failures as thrown errors, and parallel calls.
#include "tools/profile_tools.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fernet.h"
#include "core/runtime.h"
#include "core/secrets.h"

namespace ondrel::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// The password mixes ASCII with Cyrillic, so the secrecy checks below search for multi-byte text
// as well as its ASCII prefix.
constexpr const char* PASSWORD = "hunter2-Пароль";

// Each test gets a fresh stack under a new temporary directory, with a freshly generated key in
// `MCP_ONDREL_KEY` and the `env` secret backend. `TearDown` restores or removes the key and
// deletes the directory.
class ProfileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` rewrites the XXXXXX in place, which is why the template is kept in a mutable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "ondrel-profiles-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    // The caller's key is saved so `TearDown` can put it back instead of leaving this test's
    // random key behind.
    if (const char* k = std::getenv("MCP_ONDREL_KEY")) saved_key_ = k;
    ::setenv("MCP_ONDREL_KEY", core::Fernet::generate_key().c_str(), 1);
    config::Settings settings;
    settings.stack_root = root_;
    settings.secret_backend = "env";
    // `core::init` builds the runtime that `get_runtime()` returns from these settings. Every tool
    // call below works on this root.
    core::init(settings);
  }
  void TearDown() override {
    if (saved_key_) ::setenv("MCP_ONDREL_KEY", saved_key_->c_str(), 1);
    else ::unsetenv("MCP_ONDREL_KEY");
    fs::remove_all(root_);
  }
  // `audit()` returns the parsed tail of entries, while `audit_text()` returns the raw file, so
  // secrets can be searched in the stored bytes themselves.
  std::vector<json> audit() const { return core::get_runtime().audit.tail(); }
  std::string audit_text() const {
    std::ifstream in(core::get_runtime().audit.path());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path root_;
  std::optional<std::string> saved_key_;
};

// Every field except the name stays unset, so `set_profile(args_for(x))` stores an empty profile,
// shown as `{}`.
SetProfileArgs args_for(std::string name) {
  SetProfileArgs a;
  a.name = std::move(name);
  return a;
}

TEST_F(ProfileToolsTest, FreshStackListsNothingWithoutAKey) {
  ::unsetenv("MCP_ONDREL_KEY");
  // With no key and no stored profiles, listing still succeeds and reports zero.
  EXPECT_EQ(list_profiles(), "status: ok\ncount: 0\nprofiles: {}\n");
}

TEST_F(ProfileToolsTest, CreateUpdateDescribeAndList) {
  auto a = args_for("erp");
  a.kind = "file";
  a.file = "/srv/1c/erp";
  a.ib_user = "Администратор";
  a.ib_password = PASSWORD;
  a.platform_version = "8.3.25";
  // Fields print in declaration order (kind, file, ib_user, ib_password, platform_version), and a
  // password appears only as '***set***'.
  EXPECT_EQ(set_profile(a),
            "status: ok\nname: erp\naction: created\nprofile:\n  kind: file\n  file: /srv/1c/erp\n"
            "  ib_user: Администратор\n  ib_password: '***set***'\n  platform_version: 8.3.25\n");
  json entry = audit().back();
  EXPECT_EQ(entry["tool"], "set_profile");
  EXPECT_EQ(entry["status"], "ok");
  EXPECT_EQ(entry["detail"], "created");
  // The audit records field names in sorted order, never their values.
  EXPECT_EQ(entry["args"], json::parse(R"({"name": "erp", "fields": ["file", "ib_password", "ib_user", "kind",
                                       "platform_version"]})"));

  // Only note: every other field stays, the action is "updated", the audit names only note.
  auto b = args_for("erp");
  b.note = "copy";
  // An empty password counts as not given. The stored password survives (checked below), and the
  // audit lists only "note".
  b.ib_password = "";
  std::string updated = set_profile(b);
  EXPECT_THAT(updated, HasSubstr("action: updated\n"));
  EXPECT_THAT(updated, HasSubstr("  ib_password: '***set***'\n  platform_version: 8.3.25\n  note: copy\n"));
  EXPECT_EQ(audit().back()["args"], json::parse(R"({"name": "erp", "fields": ["note"]})"));
  EXPECT_EQ(core::get_runtime().secrets->get("erp")->at("ib_password"), PASSWORD);

  // The names are listed as Zeta, alpha, erp: the uppercase "Z" sorts before lowercase letters.
  set_profile(args_for("Zeta"));
  set_profile(args_for("alpha"));
  std::string listed = list_profiles();
  EXPECT_THAT(listed, HasSubstr("count: 3\nprofiles:\n  Zeta: {}\n  alpha: {}\n  erp:\n    kind: file\n"));
  EXPECT_EQ(describe_profile({"alpha"}), "status: ok\nname: alpha\nprofile: {}\n");
  EXPECT_THAT(describe_profile({"erp"}), HasSubstr("  ib_password: '***set***'\n"));

  // None of the results may contain the password.
  for (const std::string& text : {listed, updated, describe_profile({"erp"})}) EXPECT_THAT(text, Not(HasSubstr(PASSWORD)));
  EXPECT_THAT(audit_text(), Not(HasSubstr(PASSWORD)));
  // The audit file lacks even the password's ASCII prefix "hunter2".
  EXPECT_THAT(audit_text(), Not(HasSubstr("hunter2")));
}

TEST_F(ProfileToolsTest, ReplaceKeepsOnlyTheGivenFields) {
  auto a = args_for("p");
  a.kind = "server";
  a.srvr = "srv";
  a.db_password = "x";
  set_profile(a);
  auto r = args_for("p");
  r.kind = "file";
  // With `replace`, the previous `srvr` and `db_password` are dropped, so the result holds only
  // the new kind.
  r.replace = true;
  EXPECT_EQ(set_profile(r), "status: ok\nname: p\naction: updated\nprofile:\n  kind: file\n");
}

TEST_F(ProfileToolsTest, RefusalsStoreAndAuditNothing) {
  struct Case {
    std::function<void(SetProfileArgs&)> edit;
    std::string error;  // empty: accepted
  };
  // The checks are case-sensitive: "File" and "PostgreSQL" are refused, and an empty kind means
  // not given, so it is accepted.
  const std::string kind_error = "kind must be 'file' or 'server'";
  const std::string dbms_error = "dbms must be 'postgresql' or 'mssql'";
  // The version must be one or more runs of ASCII digits joined by single dots. "8" and
  // "8.3.25.1257" pass, while a leading, trailing or doubled dot, a prefix, a blank, a dash or a
  // non-ASCII digit fails.
  const std::string pin_error = "platform_version must be dot-separated numbers such as 8.3.25 or 8.3.25.1257";
  std::vector<Case> cases = {
      {[](auto& a) { a.kind = "File"; }, kind_error},
      {[](auto& a) { a.kind = "files"; }, kind_error},
      {[](auto& a) { a.kind = ""; }, ""},
      {[](auto& a) { a.kind = "server"; }, ""},
      {[](auto& a) { a.dbms = "PostgreSQL"; }, dbms_error},
      {[](auto& a) { a.dbms = "mssql"; }, ""},
      {[](auto& a) { a.platform_version = "8.3"; }, ""},
      {[](auto& a) { a.platform_version = "8.3.25.1257"; }, ""},
      {[](auto& a) { a.platform_version = "8"; }, ""},
      {[](auto& a) { a.platform_version = ""; }, ""},
      {[](auto& a) { a.platform_version = "8.3."; }, pin_error},
      {[](auto& a) { a.platform_version = ".8.3"; }, pin_error},
      {[](auto& a) { a.platform_version = "8..3"; }, pin_error},
      {[](auto& a) { a.platform_version = "v8.3"; }, pin_error},
      {[](auto& a) { a.platform_version = "8.3 "; }, pin_error},
      {[](auto& a) { a.platform_version = "8.3-25"; }, pin_error},
      {[](auto& a) { a.platform_version = "\xD9\xA8.3"; }, pin_error},  // an Arabic-Indic digit
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case uses its own name (p0, p1, ...), so an earlier accepted case cannot turn a later
    // one into an update.
    auto a = args_for("p" + std::to_string(n++));
    a.ib_password = PASSWORD;
    c.edit(a);
    // The entry count is read before the call, so an accepted call must add exactly one entry.
    std::size_t entries = audit().size();
    std::string result = set_profile(a);
    if (c.error.empty()) {
      EXPECT_THAT(result, HasSubstr("status: ok\n")) << a.name;
      EXPECT_EQ(audit().size(), entries + 1);
    } else {
      // A refusal returns only the status and the message, adds no audit entry and stores nothing
      // under the name.
      EXPECT_EQ(result, "status: error\nerror: " + c.error + "\n") << a.name;
      EXPECT_EQ(audit().size(), entries);
      EXPECT_FALSE(core::get_runtime().secrets->exists(a.name));
    }
  }
}

TEST_F(ProfileToolsTest, DeleteAndDescribeOfMissingNames) {
  set_profile(args_for("p"));
  EXPECT_EQ(delete_profile({"p"}), "status: ok\nname: p\naction: deleted\n");
  EXPECT_EQ(audit().back()["status"], "ok");
  // The message holds the name in repr style, 'p'. In the single-quoted scalar, each inner quote
  // is doubled, giving ''p''.
  EXPECT_EQ(delete_profile({"p"}), "status: error\nerror: 'no such profile: ''p'''\n");
  json entry = audit().back();
  EXPECT_EQ(entry["tool"], "delete_profile");
  // Deleting a missing profile is audited as "noop" with the name, while the result is an error.
  EXPECT_EQ(entry["status"], "noop");
  EXPECT_EQ(entry["args"], json({{"name", "p"}}));
  // A name containing a single quote is written in double quotes ("it's"), and the scalar again
  // doubles the apostrophe.
  EXPECT_EQ(describe_profile({"it's"}), "status: error\nerror: 'no such profile: \"it''s\"'\n");
}

// With the store present but no key, every read of the store throws `SecretStoreError` instead of
// returning an error result. None of these calls is audited.
TEST_F(ProfileToolsTest, StoreFailuresThrowOutsideTheWriteOfSetProfile) {
  set_profile(args_for("p"));
  ::unsetenv("MCP_ONDREL_KEY");
  config::Settings settings = core::get_runtime().settings;
  core::init(settings);  // a new process: no cipher cached
  std::size_t entries = audit().size();
  EXPECT_THROW(list_profiles(), core::SecretStoreError);
  EXPECT_THROW(describe_profile({"p"}), core::SecretStoreError);
  EXPECT_THROW(delete_profile({"p"}), core::SecretStoreError);
  auto a = args_for("p");
  a.note = "n";
  // `set_profile` throws from its existence check before any write is attempted.
  EXPECT_THROW(set_profile(a), core::SecretStoreError) << "the existence check fails the call";
  EXPECT_EQ(audit().size(), entries);

  // On a fresh stack the write itself fails: an error result, audited with the message.
  fs::remove(core::get_runtime().secrets->path());
  // Once the store file is removed, the existence check needs no key. The write then fails, and
  // that failure comes back as an error result with an audit entry.
  a.db_password = PASSWORD;
  std::string result = set_profile(a);
  EXPECT_THAT(result, HasSubstr("status: error\nerror: "));
  EXPECT_THAT(result, HasSubstr("MCP_ONDREL_KEY is not set"));
  json entry = audit().back();
  EXPECT_EQ(entry["status"], "error");
  // The audit of the failed write records only the name; the password set just above is absent.
  EXPECT_EQ(entry["args"], json({{"name", "p"}}));
  EXPECT_THAT(entry["detail"].get<std::string>(), HasSubstr("secret_backend=env but $MCP_ONDREL_KEY is not set"));
}

TEST_F(ProfileToolsTest, ParallelCallsOnDistinctNamesAreAllStored) {
  // 8 threads × 6 names gives 48 distinct profiles written concurrently.
  constexpr int THREADS = 8, EACH = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < EACH; ++i) {
        auto a = args_for("p-" + std::to_string(t) + "-" + std::to_string(i));
        a.ib_password = PASSWORD;
        set_profile(a);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_THAT(list_profiles(), HasSubstr("count: " + std::to_string(THREADS * EACH) + "\n"));
  int created = 0;
  for (const auto& e : audit())
    if (e["detail"] == "created") ++created;
  // All 48 entries must say "created". An entry marked "updated", or a missing profile, would mean
  // writes interfered.
  EXPECT_EQ(created, THREADS * EACH);
}

TEST(ProfileToolDecls, NamesOrderParametersAndAnnotations) {
  auto decls = profile_tool_decls();
  ASSERT_EQ(decls.size(), 4u);
  std::vector<std::string> names;
  for (const auto& d : decls) names.push_back(d.name);
  // The declarations must appear in exactly this order, and none is marked slow.
  EXPECT_EQ(names, (std::vector<std::string>{"list_profiles", "describe_profile", "set_profile", "delete_profile"}));
  for (const auto& d : decls) EXPECT_FALSE(d.slow);
  EXPECT_TRUE(decls[0].annotations.read_only);
  EXPECT_TRUE(decls[1].annotations.read_only);
  EXPECT_FALSE(decls[2].annotations.read_only);
  EXPECT_TRUE(decls[3].annotations.destructive);
  std::vector<std::string> params;
  // `set_profile` takes 17 parameters in this order.
  for (const auto& p : decls[2].params) params.push_back(p.name);
  EXPECT_EQ(params, (std::vector<std::string>{"name", "kind", "file", "srvr", "ref", "ib_user", "ib_password",
                                              "cluster_user", "cluster_password", "dbms", "db_host", "db_name",
                                              "db_user", "db_password", "note", "platform_version", "replace"}));
  // `name` has no default value, while `replace` defaults to false.
  EXPECT_FALSE(decls[2].params[0].default_value.has_value());
  EXPECT_EQ(decls[2].params.back().default_value, json(false));
}

}  // namespace
}  // namespace ondrel::tools
