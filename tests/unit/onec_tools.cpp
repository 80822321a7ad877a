// The designer tools' declarations (catalogue order, keep-alive flags, safety annotations,
// parameters and defaults) and their shared audited path run against the platform stand-in.
#include "tools/onec_tools.h"

#include <gtest/gtest.h>

#include "platform_tree.h"
#include "stack_fixture.h"

namespace ondrel::tools {
namespace {

using ondrel::testing::emulator_platform;
using ondrel::testing::StackGuard;
using ondrel::testing::TempTree;

// The first eight declarations must come in this order. A tool is destructive exactly when it is
// not read-only. Its last parameter, execute, defaults to true only for read-only tools, and the
// description says "runs at once" or "dry run" to match.
TEST(OnecToolDecls, OrderFlagsAnnotationsAndParameters) {
  struct Expected {
    std::string name;
    bool slow;
    bool read_only;
    bool execute_default;
    std::vector<std::string> params;
  };
  const std::vector<Expected> table = {
      {"check_config", true, true, true, {"profile", "checks", "extension", "platform_version", "execute"}},
      {"list_extensions", false, true, true, {"profile", "platform_version", "execute"}},
      {"backup_infobase", true, true, true, {"profile", "dest", "platform_version", "execute"}},
      {"dump_extension", true, true, true, {"profile", "extension", "dest", "platform_version", "execute"}},
      {"load_extension", true, false, false,
       {"profile", "source", "extension", "update_db", "platform_version", "execute"}},
      {"update_db_config", true, false, false, {"profile", "extension", "server", "platform_version", "execute"}},
      {"delete_extension", false, false, false, {"profile", "extension", "platform_version", "execute"}},
      {"restore_infobase", true, false, false, {"profile", "source", "platform_version", "execute"}},
  };
  const auto decls = onec_tool_decls();
  // ASSERT_GE allows further declarations after these eight; only these positions are checked.
  ASSERT_GE(decls.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& want = table[i];
    const auto& decl = decls[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(decl.name, want.name);
    EXPECT_EQ(decl.slow, want.slow);
    EXPECT_EQ(decl.annotations.read_only, want.read_only);
    EXPECT_EQ(decl.annotations.destructive, !want.read_only);
    std::vector<std::string> names;
    for (const auto& p : decl.params) names.push_back(p.name);
    EXPECT_EQ(names, want.params);
    EXPECT_EQ(decl.params.back().default_value, json(want.execute_default));
    // profile has no default, so every call must supply it.
    EXPECT_FALSE(decl.params.front().default_value.has_value());  // profile is required
    EXPECT_NE(decl.description.find(want.execute_default ? "runs at once" : "dry run"), std::string::npos);
  }
}

// Each test gets a fresh temp tree, an emulated platform build in its bin directory, and a
// file-kind profile pointing at a base that does not exist.
class DesignerOpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = emulator_platform(tmp_ / "bin", "8.3.24.1467");
    profile_ = {{"kind", "file"}, {"file", (tmp_ / "base").string()}, {"ib_user", "Admin"}, {"ib_password", "pw"}};
  }

  TempTree tmp_;
  // Declared after tmp_, whose path it uses, so tmp_ is constructed first and destroyed last.
  StackGuard stack_{tmp_ / "stack"};
  core::PlatformInstall platform_;
  json profile_;
};

TEST_F(DesignerOpTest, AuditsDryRunsAndFailuresWithoutSecrets) {
  auto& rt = core::get_runtime();
  const std::vector<std::string> batch = {"/DeleteCfg", "-Extension", "E"};
  // With execute false nothing runs, yet an audit line is still written.
  const auto dry = run_designer_op("delete_extension", rt, platform_, profile_, batch, false);
  EXPECT_FALSE(dry.executed);
  // No infobase at that path: the stand-in refuses, and the run is audited as an error.
  const auto ran = run_designer_op("delete_extension", rt, platform_, profile_, batch, true);
  EXPECT_TRUE(ran.executed);
  EXPECT_EQ(ran.success, false);
  // A real run creates the logs directory.
  EXPECT_TRUE(fs::exists(rt.layout.logs_dir()));

  const auto entries = rt.audit.tail(10);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["tool"], "delete_extension");
  // The audited args hold execute, the platform version and the batch, but not the profile, so no
  // credentials go into them. The audit file is also checked for the password in its "/P" form.
  EXPECT_EQ(entries[0]["args"], json({{"execute", false}, {"platform", "8.3.24.1467"}, {"batch", batch}}));
  EXPECT_EQ(entries[0]["status"], "ok");
  EXPECT_EQ(entries[0]["detail"], "dry-run");
  EXPECT_EQ(entries[1]["args"]["execute"], true);
  EXPECT_EQ(entries[1]["status"], "error");
  // A failed run may carry no detail or an empty one.
  EXPECT_FALSE(entries[1].contains("detail") && entries[1]["detail"] != "");
  EXPECT_EQ(testing::read_file(rt.layout.audit_log()).find("/Ppw"), std::string::npos);

  // A runner error leaves no audit line.
  core::PlatformInstall gone = platform_;
  // Pointing thick at a missing executable makes the runner throw OneCError before anything is
  // audited, so the count stays at two.
  gone.thick = tmp_ / "missing" / "1cv8";
  EXPECT_THROW(run_designer_op("delete_extension", rt, gone, profile_, batch, true), core::OneCError);
  EXPECT_EQ(rt.audit.tail(10).size(), 2u);
}

}  // namespace
}  // namespace ondrel::tools
