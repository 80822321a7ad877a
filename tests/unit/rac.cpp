// The cluster client: record parsing, masked display, the deny arguments, locating rac among
// builds, and running rac and find_infobase through the platform stand-in over a cluster file.
#include "core/rac.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform_tree.h"

namespace ondrel::core::rac {
namespace {

using ::testing::HasSubstr;
using ondrel::testing::read_file;
using ondrel::testing::TempTree;
using ondrel::testing::write_file;
using json = nlohmann::json;

// `parse_records` splits text into blocks at blank or whitespace-only lines. Each "key : value"
// line is split at its first colon, both sides trimmed, and lines without a colon are skipped. A
// repeated key keeps its last value.
TEST(ParseRecords, BlocksKeysAndValues) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Record> records;
  };
  const std::vector<Case> cases = {
      {"two blocks, two blank lines between, leading blank, no trailing one",
       "\ncluster : c-1\nname    : Main\n\n\ncluster : c-2\nname : Second",
       {{{"cluster", "c-1"}, {"name", "Main"}}, {{"cluster", "c-2"}, {"name", "Second"}}}},
      {"value keeps later colons", "ras : host:1545\n", {{{"ras", "host:1545"}}}},
      {"line without colon ignored, block continues", "a : 1\nnoise line\nb : 2\n", {{{"a", "1"}, {"b", "2"}}}},
      {"repeated key replaces", "a : 1\na : 2\n", {{{"a", "2"}}}},
      {"whitespace-only lines separate, CR LF line ends", "a : 1\r\n \t\r\n\r\nb : 2\r\n",
       {{{"a", "1"}}, {{"b", "2"}}}},
      {"empty value and empty key", "descr :\n : x\n", {{{"descr", ""}, {"", "x"}}}},
      {"nothing but blanks", "\n\n   \n", {}},
      {"only colon-less lines", "hello\nworld\n", {}},
      {"Cyrillic values", "name : Бухгалтерия\n", {{{"name", "Бухгалтерия"}}}},
  };
  // `SCOPED_TRACE` names the failing case, since each row is checked in one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_records(c.text), c.records);
  }
}

// Only values of `--cluster-pwd=`, `--infobase-pwd=` and `--pwd=` are replaced by ***, even when
// the value is empty. Near names such as `--password=` or `--cluster-pwdx` stay visible.
TEST(Display, MasksPasswordsKeepsUsers) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"/opt/rac", "localhost:1545", "infobase", "update", "--cluster-user=admin", "--cluster-pwd=s3cret"},
       "/opt/rac localhost:1545 infobase update --cluster-user=admin --cluster-pwd=***"},
      // A blank inside a masked value does not survive, so the argument is not quoted.
      {{"rac", "--cluster-pwd=with blank", "--infobase-pwd=a b c", "--pwd=x"},
       "rac --cluster-pwd=*** --infobase-pwd=*** --pwd=***"},
      {{"rac", "--infobase-user=Иванов И.", "--infobase-pwd="}, "rac \"--infobase-user=Иванов И.\" --infobase-pwd=***"},
      {{"/path with blank/rac", "--cluster=c-1"}, "\"/path with blank/rac\" --cluster=c-1"},
      {{"rac", "--password=visible", "--cluster-pwdx"}, "rac --password=visible --cluster-pwdx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(display(c.argv), c.line);
  }
}

TEST(DenyScheduledJobsArgs, OrderAndOptionalCredentials) {
  // With defaults, the arguments are the ras address "localhost:1545", "infobase update", the
  // cluster, the infobase and the deny flag "on": six in all.
  EXPECT_EQ(deny_scheduled_jobs_args("c-1", "ib-1"),
            (std::vector<std::string>{"localhost:1545", "infobase", "update", "--cluster=c-1", "--infobase=ib-1",
                                      "--scheduled-jobs-deny=on"}));
  // Credentials follow the flag: cluster user and password first, then infobase user and password.
  // Passing false switches the flag to "off".
  EXPECT_EQ(deny_scheduled_jobs_args("c-1", "ib-1", "srv:1645", "Admin", "ib pw", "root", "cl-pw", false),
            (std::vector<std::string>{"srv:1645", "infobase", "update", "--cluster=c-1", "--infobase=ib-1",
                                      "--scheduled-jobs-deny=off", "--cluster-user=root", "--cluster-pwd=cl-pw",
                                      "--infobase-user=Admin", "--infobase-pwd=ib pw"}));
  // A password without its user is never passed.
  EXPECT_EQ(deny_scheduled_jobs_args("c", "i", DEFAULT_RAS, "", "ib-pw", "", "cl-pw").size(), 6u);
  // The cluster password contains a blank, yet it is masked whole, so no part of it reaches the
  // display.
  const auto shown = display(deny_scheduled_jobs_args("c", "i", DEFAULT_RAS, "", "", "root", "pw with blank"));
  EXPECT_THAT(shown, HasSubstr("--cluster-user=root --cluster-pwd=***"));
  EXPECT_THAT(shown, ::testing::Not(HasSubstr("blank")));
}

// The helper builds an install under /opt/1cv8/x86_64/<version>; each tool path is set only when
// its flag is true.
PlatformInstall build(std::string version, bool designer, bool ibcmd, bool rac) {
  PlatformInstall p;
  p.version = version;
  p.bin_dir = "/opt/1cv8/x86_64/" + version;
  if (designer) p.thick = p.bin_dir / "1cv8";
  if (ibcmd) p.ibcmd = p.bin_dir / "ibcmd";
  if (rac) p.rac = p.bin_dir / "rac";
  return p;
}

TEST(ResolveRac, PicksABuildWithRacOrNamesEveryBuild) {
  const std::vector<PlatformInstall> installs = {build("8.3.27.1", true, false, false), build("8.3.25.2", false, true, true),
                                                 build("8.3.24.3", false, false, false)};
  // With no version or an empty one, `resolve_rac` picks the build that has rac.
  EXPECT_EQ(resolve_rac(std::nullopt, installs), "/opt/1cv8/x86_64/8.3.25.2/rac");
  EXPECT_EQ(resolve_rac("8.3.25", installs), "/opt/1cv8/x86_64/8.3.25.2/rac");
  EXPECT_EQ(resolve_rac("", installs), "/opt/1cv8/x86_64/8.3.25.2/rac");
  // The error lists each build with the tools it has, or "nothing usable" when it has none.
  const std::string listed =
      "rac not found on this host \u2014 it ships with the 1C server components (installed builds: 8.3.27.1 "
      "[designer], 8.3.25.2 [ibcmd, rac], 8.3.24.3 [nothing usable]). Cluster operations, including denying "
      "scheduled jobs in a test copy, need it.";
  struct Case {
    std::optional<std::string> version;
    std::vector<PlatformInstall> installs;
    std::string message;
  };
  // A requested version either matches a build without rac, as 8.3.27, or matches no build, as
  // 9.9. Both give the full listing; an empty install list gives "none".
  const std::vector<Case> cases = {
      {"8.3.27", installs, listed},  // the requested build has no rac: no older build is tried
      {"9.9", installs, listed},
      {std::nullopt, {build("8.3.27.1", true, true, false)},
       "rac not found on this host \u2014 it ships with the 1C server components (installed builds: 8.3.27.1 "
       "[designer, ibcmd]). Cluster operations, including denying scheduled jobs in a test copy, need it."},
      {std::nullopt, {},
       "rac not found on this host \u2014 it ships with the 1C server components (installed builds: none). Cluster "
       "operations, including denying scheduled jobs in a test copy, need it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.value_or("<none>"));
    try {
      resolve_rac(c.version, c.installs);
      ADD_FAILURE() << "no error";
    } catch (const OneCError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// rac linked to the stand-in, reading a cluster file of this test.
class RacRunTest : public ::testing::Test {
 protected:
  // `rac_` is a link to the onec-emulator program built with the tests. `ONEC_EMU_CLUSTERS` points
  // it at this test's cluster file, and `ONEC_EMU_DELAY` is cleared so a delay set by another test
  // cannot carry over.
  void SetUp() override {
    fs::create_directories(tmp_ / "bin");
    rac_ = tmp_ / "bin" / "rac";
    fs::create_symlink(fs::path(ONDREL_BINARY_DIR) / "onec-emulator", rac_);
    clusters_ = tmp_ / "clusters.json";
    ::setenv("ONEC_EMU_CLUSTERS", clusters_.c_str(), 1);
    ::unsetenv("ONEC_EMU_DELAY");
  }
  void TearDown() override {
    ::unsetenv("ONEC_EMU_CLUSTERS");
    ::unsetenv("ONEC_EMU_DELAY");
  }
  // The file holds the ras address and the cluster array. `read_clusters` reads it back to see
  // what rac changed.
  void write_clusters(const json& clusters) {
    json doc = json::object();
    doc["ras"] = "localhost:1545";
    doc["clusters"] = clusters;
    write_file(clusters_, doc.dump());
  }
  json read_clusters() { return json::parse(read_file(clusters_)); }

  static json infobase(const std::string& id, const std::string& name) {
    json ib = json::object();
    ib["infobase"] = id;
    ib["name"] = name;
    return ib;
  }
  static json cluster(const std::string& id, const json& infobases, bool with_admin = false) {
    json c = {{"cluster", id}, {"host", "srv1"}, {"port", 1541}, {"name", "Main"}};
    c["infobases"] = infobases;
    // A cluster given admin credentials ("root" / "cl pw") is one the tests below expect to refuse
    // listings made without them.
    if (with_admin) c["admin"] = {{"user", "root"}, {"password", "cl pw"}};
    return c;
  }

  TempTree tmp_;
  fs::path rac_;
  fs::path clusters_;
};

TEST_F(RacRunTest, FindsByNameIgnoringCaseAndSkipsClustersItCannotList) {
  // Both clusters hold a matching infobase, spelled in different case.
  write_clusters(json::array({cluster("c-locked", json::array({infobase("ib-locked", "test_copy")}), true),
                               cluster("c-open", json::array({infobase("ib-0", "Other"), infobase("ib-1", "Test_Copy")}))}));
  // Without credentials the first cluster's listing fails and the second one answers.
  EXPECT_EQ(find_infobase(rac_, "test_copy"), std::make_pair(std::string("c-open"), std::string("ib-1")));
  // With them the first cluster is listed and wins.
  EXPECT_EQ(find_infobase(rac_, "TEST_COPY", DEFAULT_RAS, "root", "cl pw"),
            std::make_pair(std::string("c-locked"), std::string("ib-locked")));
}

// When the only cluster cannot be listed, the error is the not-found message naming the ras
// address.
TEST_F(RacRunTest, NotFoundAndListingErrors) {
  write_clusters(json::array({cluster("c-locked", json::array({infobase("ib-1", "Test_Copy")}), true)}));
  // The only cluster cannot be listed: the answer is not-found, not the listing's own error.
  try {
    find_infobase(rac_, "Test_Copy");
    ADD_FAILURE() << "no error";
  } catch (const OneCError& e) {
    EXPECT_STREQ(e.what(),
                 "infobase 'Test_Copy' not found in any cluster on localhost:1545 \u2014 check the name and that ras "
                 "is running");
  }
  // An address where no ras answers fails at the cluster list, with rac's message.
  try {
    // At an address with no ras, the cluster list itself fails, and that failure is raised with
    // rac's own message.
    find_infobase(rac_, "Test_Copy", "otherhost:1545");
    ADD_FAILURE() << "no error";
  } catch (const OneCError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("rac cluster list failed: rac: "));
  }
}

TEST_F(RacRunTest, DeniesJobsAndReportsFailuresInTheResult) {
  write_clusters(json::array({cluster("c-1", json::array({infobase("ib-1", "Copy")}), true)}));
  const auto args = deny_scheduled_jobs_args("c-1", "ib-1", DEFAULT_RAS, "", "", "root", "cl pw");

  // A dry run executes nothing. Its command line shows the cluster password as *** and leaves the
  // cluster file unchanged.
  const CommandResult dry = run(rac_, args, DEFAULT_TIMEOUT, false);
  EXPECT_FALSE(dry.executed);
  EXPECT_EQ(dry.command, rac_.string() +
                             " localhost:1545 infobase update --cluster=c-1 --infobase=ib-1 --scheduled-jobs-deny=on "
                             "--cluster-user=root --cluster-pwd=***");
  // `value(..., "off")` reads a missing key as "off", so the check holds whether or not the key
  // was ever written.
  EXPECT_EQ(read_clusters()["clusters"][0]["infobases"][0].value("scheduled-jobs-deny", "off"), "off");

  const CommandResult done = run(rac_, args);
  EXPECT_TRUE(done.executed);
  EXPECT_EQ(done.success, true);
  // A real run writes "on" into the infobase entry.
  EXPECT_EQ(read_clusters()["clusters"][0]["infobases"][0]["scheduled-jobs-deny"], "on");

  // Wrong credentials: a result, not an exception; the log is rac's standard error, trimmed.
  const CommandResult refused = run(rac_, deny_scheduled_jobs_args("c-1", "ib-1", DEFAULT_RAS, "", "", "root", "bad"));
  // Unlike a missing program or a timeout, a refusal by rac comes back as a result with `success`
  // false and a nonzero code.
  EXPECT_TRUE(refused.executed);
  EXPECT_EQ(refused.success, false);
  EXPECT_NE(refused.returncode, 0);
  EXPECT_THAT(refused.log, ::testing::StartsWith("rac: cluster administrator authentication failed"));
  // The log is trimmed, so it does not end with a newline.
  EXPECT_NE(refused.log.back(), '\n');
}

TEST_F(RacRunTest, MissingProgramAndTimeLimitAreErrors) {
  try {
    // A missing rac program throws an error that names the path.
    run(tmp_ / "nowhere" / "rac", {"localhost:1545", "cluster", "list"});
    ADD_FAILURE() << "no error";
  } catch (const OneCError& e) {
    EXPECT_EQ(std::string(e.what()), "rac not found: " + (tmp_ / "nowhere" / "rac").string());
  }
  // A dry run does not look for the program.
  EXPECT_NO_THROW(run(tmp_ / "nowhere" / "rac", {"x"}, DEFAULT_TIMEOUT, false));

  // An empty cluster list is enough here, since the delay alone decides the outcome.
  write_clusters(json::array());
  ::setenv("ONEC_EMU_DELAY", "30", 1);
  try {
    run(rac_, {"localhost:1545", "cluster", "list"}, 1);
    ADD_FAILURE() << "no error";
  } catch (const OneCError& e) {
    // With a 30 s delay and a 1 s limit, `rac::run` throws on timeout. `proc::run` instead returns
    // a result on timeout.
    EXPECT_STREQ(e.what(), "rac timed out after 1s");
  }
}

}  // namespace
}  // namespace ondrel::core::rac
