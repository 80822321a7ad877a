// The server-side tool family: its declarations (order, keep-alive, defaults) and the refusals
// that come before any platform lookup, with nothing audited.
#include "tools/server_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "core/secrets.h"
#include "platform_tree.h"
#include "stack_fixture.h"
#include "util/yaml_json.h"
#include "util/yaml_load.h"

namespace ondrel::tools {
namespace {

using ondrel::testing::StackGuard;
using ondrel::testing::TempTree;

// A tool result read back as a mapping.
json read(const std::string& yaml) { return util::yaml_to_json(util::load_yaml(yaml, "result")); }

// The mapping a refused tool call is expected to read back as.
json error_result(const std::string& message) { return json{{"status", "error"}, {"error", message}}; }

// Every tool declaration must be slow, take a profile with no default first, and take execute
// defaulting to false last.
TEST(ServerToolDecls, SixSlowDryRunsInCatalogueOrder) {
  const auto decls = server_tool_decls();
  std::vector<std::string> names;
  for (const auto& d : decls) {
    names.push_back(d.name);
    EXPECT_TRUE(d.slow) << d.name;
    EXPECT_EQ(d.params.front().name, "profile") << d.name;
    EXPECT_FALSE(d.params.front().default_value.has_value()) << d.name;
    EXPECT_EQ(d.params.back().name, "execute") << d.name;
    EXPECT_EQ(d.params.back().default_value, json(false)) << d.name;
  }
  // The declarations must come out in exactly this order.
  EXPECT_EQ(names, (std::vector<std::string>{"server_backup_infobase", "server_restore_infobase",
                                             "server_clone_infobase", "server_load_extension",
                                             "server_update_db_config", "server_config_export"}));
}

class ServerToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file-kind profile, which the server tools must refuse.
    core::get_runtime().secrets->set("file", {{"kind", "file"}, {"file", "/bases/f"}});
    // A profile with no kind at all, which must be refused the same way as a non-server kind.
    core::get_runtime().secrets->set("nokind", {{"file", "/bases/f"}});
  }
  TempTree tmp_;
  // Members are built in declaration order, so tmp_ exists before stack_ uses its path.
  StackGuard stack_{tmp_ / "stack"};
};

TEST_F(ServerToolsTest, ProfileRefusalsAreErrorResultsAndNotAudited) {
  const json not_server = error_result("profile 'file' is not a server profile (kind != server)");
  // Each argument set fills in only its required fields, because the profile check comes first.
  ServerBackupArgs backup;
  backup.profile = "file";
  ServerRestoreArgs restore;
  restore.profile = "file";
  restore.source = "x.dt";
  ServerCloneArgs clone;
  clone.profile = "file";
  clone.target_db_name = "copy";
  ServerLoadExtensionArgs extension;
  extension.profile = "file";
  extension.source_cfe = "x.cfe";
  extension.extension = "E";
  ServerUpdateDbConfigArgs update;
  update.profile = "file";
  ServerConfigExportArgs exported;
  exported.profile = "file";
  EXPECT_EQ(read(server_backup_infobase(backup)), not_server);
  EXPECT_EQ(read(server_restore_infobase(restore)), not_server);
  EXPECT_EQ(read(server_clone_infobase(clone)), not_server);
  EXPECT_EQ(read(server_load_extension(extension)), not_server);
  EXPECT_EQ(read(server_update_db_config(update)), not_server);
  EXPECT_EQ(read(server_config_export(exported)), not_server);
  // A missing kind gets the same not-a-server message as a wrong kind.
  exported.profile = "nokind";
  EXPECT_EQ(read(server_config_export(exported)),
            error_result("profile 'nokind' is not a server profile (kind != server)"));
  backup.profile = "it's";
  // The unknown name is quoted with double quotes, so the apostrophe inside it survives.
  EXPECT_EQ(read(server_backup_infobase(backup)), error_result("no such profile: \"it's\""));
  // No refusal reaches the audit log.
  EXPECT_TRUE(core::get_runtime().audit.tail().empty());
}

}  // namespace
}  // namespace ondrel::tools
