// The discovery tools on a real runtime over a temporary stack root: result texts and key order,
// disk figures, the servers side by side, and the declarations.
#include "tools/discovery_tools.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/platform.h"
#include "core/runtime.h"
#include "platform_tree.h"
#include "util/yaml_output.h"

namespace ondrel::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ondrel::testing::TempTree;
using ondrel::testing::write_file;

// The top-level keys of a YAML mapping in block style, in order.
std::vector<std::string> top_keys(const std::string& yaml) {
  // A line counts as a key when it starts at column 0, is not a list item and holds a colon; the
  // key is the text before the first colon.
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start < yaml.size()) {
    const auto end = yaml.find('\n', start);
    const std::string line = yaml.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line[0] != ' ' && line[0] != '-' && line.find(':') != std::string::npos) {
      keys.push_back(line.substr(0, line.find(':')));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return keys;
}

class DiscoveryToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is saved because one test overwrites it; TearDown puts it back, but if HOME was unset,
    // whatever the test set stays.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    config::Settings settings;
    settings.stack_root = tmp_ / "stack";
    settings.relay_name = "edge-7";
    settings.port = 9100;
    core::init(settings);
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }
  const core::Layout& layout() const { return core::get_runtime().layout; }

  TempTree tmp_;
  std::optional<std::string> saved_home_;
};

// Bytes are divided by 2^30 and rounded to one decimal: 12.34 GiB gives 12.3.
TEST(DiskFigures, GibibytesRoundedToOneDecimal) {
  const std::uintmax_t gib = 1073741824ULL;
  const json figures = disk_figures(100 * gib, static_cast<std::uintmax_t>(12.34 * static_cast<double>(gib)));
  EXPECT_EQ(figures, json({{"total_gb", 100.0}, {"free_gb", 12.3}}));
  EXPECT_EQ(util::make_result(figures), "total_gb: 100.0\nfree_gb: 12.3\n");
  // gib*3/20 truncates to 161061273 bytes, just under 0.15 GiB, so it rounds down to 0.1; exactly
  // 1.75 GiB rounds up to 1.8.
  EXPECT_EQ(disk_figures(gib * 3 / 20, 0), json({{"total_gb", 0.1}, {"free_gb", 0.0}}));  // 0.15 GiB
  EXPECT_EQ(disk_figures(gib * 7 / 4, gib / 20 * 19)["total_gb"], 1.8);                  // 1.75 GiB
}

// A path that does not exist gives the figures of the filesystem root.
TEST(DiskUsage, MissingPathFallsBackToItsRoot) {
  TempTree tmp;
  const json here = disk_usage(tmp.path());
  ASSERT_TRUE(here.contains("total_gb"));
  EXPECT_GE(here["total_gb"].get<double>(), here["free_gb"].get<double>());
  EXPECT_EQ(disk_usage(tmp / "not" / "there"), disk_usage("/"));
}

TEST_F(DiscoveryToolsTest, HostInfoKeysInOrder) {
  const std::string text = host_info();
  EXPECT_EQ(top_keys(text), (std::vector<std::string>{"status", "os", "platform", "arch", "hostname", "python",
                                                       "stack_root", "stack_root_exists", "disk", "relay_name",
                                                       "ondrel_endpoint"}));
  EXPECT_THAT(text, HasSubstr("status: ok\nos: linux\n"));
  EXPECT_THAT(text, HasSubstr("stack_root: " + (tmp_ / "stack").string() + "\nstack_root_exists: true\ndisk:\n  total_gb: "));
  EXPECT_THAT(text, HasSubstr("relay_name: edge-7\nondrel_endpoint: 127.0.0.1:9100\n"));
}

// Servers are the union of directories under servers_dir (installed) and entries of the connector
// config's "servers" map (registered, with local_address), sorted by name; plain files are
// skipped, and a BOM before the JSON is accepted.
TEST_F(DiscoveryToolsTest, ListMcpServersShowsDiskAndConnectorSideBySide) {
  fs::create_directories(layout().servers_dir() / "onec");
  write_file(layout().servers_dir() / "README.txt", "a plain file is no server");
  write_file(layout().connector_config(),
             "\xEF\xBB\xBF{\"relay_url\": \"wss://r/tunnel\", \"servers\": {\"onec\": \"http://127.0.0.1:8766\", "
             "\"ondrel\": \"http://127.0.0.1:8772\"}}");
  EXPECT_EQ(list_mcp_servers(),
            "status: ok\ncount: 2\nservers:\n"
            "- name: ondrel\n  installed: false\n  registered: true\n  local_address: http://127.0.0.1:8772\n"
            "- name: onec\n  installed: true\n  registered: true\n  local_address: http://127.0.0.1:8766\n");
}

// Any connector config that is not an object whose "servers" is an object of strings gives the
// same result as having no file: nothing registered.
TEST_F(DiscoveryToolsTest, BrokenConnectorConfigurationMeansNothingRegistered) {
  fs::create_directories(layout().servers_dir() / "syntax");
  fs::create_directories(layout().servers_dir() / "querydb");
  const json only_dirs = json::array({
      {{"name", "querydb"}, {"installed", true}, {"registered", false}, {"local_address", ""}},
      {{"name", "syntax"}, {"installed", true}, {"registered", false}, {"local_address", ""}},
  });
  // The last case's value is not valid UTF-8.
  for (const std::string content : {"{not json", "[\"servers\"]", "{\"servers\": [\"onec\"]}", "{\"relay_url\": \"x\"}",
                                    "{\"servers\": {\"onec\": \"\xff\"}}"}) {
    write_file(layout().connector_config(), content);
    EXPECT_EQ(mcp_servers(layout()), only_dirs) << content;
  }
  fs::remove(layout().connector_config());
  EXPECT_EQ(mcp_servers(layout()), only_dirs);
  // With neither directories nor config, servers is an empty flow list.
  fs::remove_all(layout().servers_dir());
  EXPECT_EQ(list_mcp_servers(), "status: ok\ncount: 0\nservers: []\n");
}

// Code point order puts upper case before lower case and Cyrillic after Latin.
TEST_F(DiscoveryToolsTest, NamesSortByCodePoint) {
  for (const char* name : {"zeta", "Alpha", "ёлка", "beta"}) fs::create_directories(layout().servers_dir() / name);
  std::vector<std::string> names;
  for (const auto& entry : mcp_servers(layout())) names.push_back(entry["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zeta", "ёлка"}));
}

// The list is read from .1C/1cestart/ibases.v8i under HOME; a BOM and CRLF are accepted, and Srvr
// plus Ref give a server base whose target is srvr/ref.
TEST_F(DiscoveryToolsTest, ListInfobasesReadsTheUsersHome) {
  const fs::path home = tmp_ / "home";
  write_file(home / ".1C/1cestart/ibases.v8i", "\xEF\xBB\xBF[Торговля]\r\nConnect=Srvr=\"srv1:1541\";Ref=\"trade\";\r\n");
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(list_infobases(),
            "status: ok\ncount: 1\ninfobases:\n- name: Торговля\n  kind: server\n  target: srv1:1541/trade\n"
            "  srvr: srv1:1541\n  ref: trade\n  file: ''\n  source: " +
                (home / ".1C/1cestart/ibases.v8i").string() + "\n");
  ::setenv("HOME", (tmp_ / "empty-home").c_str(), 1);
  EXPECT_EQ(list_infobases(), "status: ok\ncount: 0\ninfobases: []\n");
}

// The empty output can only be checked on a host with no installed builds, so the test is skipped
// elsewhere.
TEST_F(DiscoveryToolsTest, ListPlatformsOnAHostWithout1C) {
  if (!core::find_platforms().empty()) GTEST_SKIP() << "this machine has 1C builds";
  EXPECT_EQ(list_platforms(), "status: ok\ncount: 0\nplatforms: []\nhbk: []\n");
}

// Every discovery tool takes no parameters and is read-only, non-destructive, idempotent and not
// slow.
TEST(DiscoveryToolDecls, FourReadOnlyToolsInCatalogueOrder) {
  const auto decls = discovery_tool_decls();
  std::vector<std::string> names;
  for (const auto& decl : decls) {
    names.push_back(decl.name);
    EXPECT_TRUE(decl.params.empty());
    EXPECT_TRUE(decl.annotations.read_only);
    EXPECT_FALSE(decl.annotations.destructive);
    EXPECT_TRUE(decl.annotations.idempotent);
    EXPECT_FALSE(decl.slow);
    EXPECT_FALSE(decl.description.empty());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"host_info", "list_platforms", "list_infobases", "list_mcp_servers"}));
  EXPECT_THAT(decls[1].description, HasSubstr("1cv8"));
  EXPECT_THAT(decls[1].description, HasSubstr(".hbk"));
}

}  // namespace
}  // namespace ondrel::tools
