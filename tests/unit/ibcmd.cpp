// The standalone-server runner: the DBMS map and option order, masked display, locating ibcmd
// among builds, and runs through the platform stand-in (the --out log, console fallback,
// non-zero exits, missing program, time limit).
#include "core/ibcmd.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform_tree.h"

namespace ondrel::core::ibcmd {
namespace {

using ::testing::HasSubstr;
using ondrel::testing::read_file;
using ondrel::testing::TempTree;
using ondrel::testing::write_file;

using Args = std::vector<std::string>;

const json PG = {{"kind", "server"},  {"dbms", "PostgreSQL"}, {"db_host", "pg1"},        {"db_user", "postgres"},
                 {"db_password", "pg pw"}, {"db_name", "trade"},   {"ref", "Trade"},         {"ib_user", "Admin"},
                 {"ib_password", "ib-pw"}};

// Returns a changed copy of `profile`; PG itself is never altered because the profile is taken by
// value. A null value erases the key and any other value sets it. For example, `with(PG,
// {{"db_password", nullptr}})` is PG without `db_password`.
json with(json profile, const json& changes) {
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) profile.erase(key);
    else profile[key] = value;
  }
  return profile;
}

// Each case checks that the profile's `dbms` value is mapped to ibcmd's name whatever its case or
// spelling. For example, both `postgres` and `PostgreSQL` give `--dbms=postgresql`, and `MSSQL`
// gives `--dbms=mssqlserver`.
TEST(DbmsMap, ProfileValuesInAnyCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PostgreSQL", "postgresql"}, {"postgres", "postgresql"},          {"MSSQL", "mssqlserver"},
      {"mssqlserver", "mssqlserver"}, {"oracle", "oracledatabase"},       {"OracleDatabase", "oracledatabase"},
      {"IBMDB2", "ibmdb2"},
  };
  for (const auto& [given, mapped] : cases) {
    SCOPED_TRACE(given);
    // Only the first option is compared, but the rest of PG must still pass `dbms_args`' field
    // checks, or the call would throw.
    EXPECT_EQ(dbms_args(with(PG, {{"dbms", given}})).front(), "--dbms=" + mapped);
  }
}

// Pins the full option list and its order: `--dbms`, server, user under the caller's flag, DBMS
// password, database name, then the optional `--data`, `--name`, `--user` and `--password`, each
// present only when its switch and value allow.
TEST(DbmsArgs, ExactOrderAndSwitches) {
  struct Case {
    std::string name;
    json profile;
    std::string user_flag;
    std::optional<std::string> data_dir;
    bool with_ib_auth;
    bool with_name;
    Args args;
  };
  // In the fourth case `ref` is empty, so `--name` is dropped even with `with_name` true. Without
  // `ib_user`, `--password` is dropped too, although `ib_password` is set.
  const std::vector<Case> cases = {
      {"everything", PG, "--db-user", "/data/x", true, true,
       {"--dbms=postgresql", "--database-server=pg1", "--db-user=postgres", "--database-password=pg pw",
        "--database-name=trade", "--data=/data/x", "--name=Trade", "--user=Admin", "--password=ib-pw"}},
      {"dump form: other user option, no name, no infobase user", PG, "--database-user", "/data/x", false, false,
       {"--dbms=postgresql", "--database-server=pg1", "--database-user=postgres", "--database-password=pg pw",
        "--database-name=trade", "--data=/data/x"}},
      {"no data directory, no DBMS password: the option stays, empty", with(PG, {{"db_password", nullptr}}),
       "--db-user", std::nullopt, false, true,
       {"--dbms=postgresql", "--database-server=pg1", "--db-user=postgres", "--database-password=",
        "--database-name=trade", "--name=Trade"}},
      {"infobase password without its user adds neither", with(PG, {{"ib_user", nullptr}, {"ref", ""}}), "--db-user",
       std::nullopt, true, true,
       {"--dbms=postgresql", "--database-server=pg1", "--db-user=postgres", "--database-password=pg pw",
        "--database-name=trade"}},
      {"infobase user without password gets an empty --password", with(PG, {{"ib_password", nullptr}}), "--db-user",
       std::nullopt, true, false,
       {"--dbms=postgresql", "--database-server=pg1", "--db-user=postgres", "--database-password=pg pw",
        "--database-name=trade", "--user=Admin", "--password="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dbms_args(c.profile, c.user_flag, c.data_dir, c.with_ib_auth, c.with_name), c.args);
  }
}

// When several fields are bad, the message names the first one checked: `dbms`, then `db_host`,
// `db_user` and `db_name`. For example, the fourth case lacks both host and user and reports only
// `db_host`. An empty string counts as missing, and a non-string `dbms` such as 5 gets the same
// refusal as an unknown name.
TEST(DbmsArgs, RefusalsInFieldOrder) {
  const std::string dbms_message = "profile 'dbms' must be postgresql or mssql for ibcmd operations";
  const std::vector<std::pair<json, std::string>> cases = {
      {with(PG, {{"dbms", "mysql"}}), dbms_message},
      {with(PG, {{"dbms", nullptr}}), dbms_message},
      {with(PG, {{"dbms", 5}}), dbms_message},
      {with(PG, {{"db_host", nullptr}, {"db_user", nullptr}}), "profile is missing 'db_host' (required for ibcmd)"},
      {with(PG, {{"db_user", ""}, {"db_name", nullptr}}), "profile is missing 'db_user' (required for ibcmd)"},
      {with(PG, {{"db_name", ""}}), "profile is missing 'db_name' (required for ibcmd)"},
  };
  for (const auto& [profile, message] : cases) {
    SCOPED_TRACE(message);
    // `ADD_FAILURE` records a failure when nothing is thrown. An exception of another type escapes
    // the catch and fails the test as well.
    try {
      dbms_args(profile);
      ADD_FAILURE() << "no error";
    } catch (const OneCError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// Each of `--database-password`, `--password` and `--db-password` becomes `***`, even the empty
// `--password=`. An argument holding a space is wrapped in double quotes.
TEST(Display, MasksEveryPasswordOption) {
  EXPECT_EQ(display({"/opt/ibcmd", "infobase", "dump", "--database-user=postgres", "--database-password=pg pw",
                     "--user=Admin", "--password=", "--db-password=x y", "/backups/my base.dt"}),
            "/opt/ibcmd infobase dump --database-user=postgres --database-password=*** --user=Admin --password=*** "
            "--db-password=*** \"/backups/my base.dt\"");
  // rac's and 1cv8's forms are not ibcmd's: shown as they are.
  EXPECT_EQ(display({"ibcmd", "/Public/base.dt", "--cluster-pwd=x"}), "ibcmd /Public/base.dt --cluster-pwd=x");
}

// Builds an install under `/opt/1cv8/x86_64/<version>`. The designer and ibcmd paths are filled
// only when their flag is set, so a build can lack either.
PlatformInstall build(std::string version, bool designer, bool ibcmd) {
  PlatformInstall p;
  p.version = version;
  p.bin_dir = "/opt/1cv8/x86_64/" + version;
  if (designer) p.thick = p.bin_dir / "1cv8";
  if (ibcmd) p.ibcmd = p.bin_dir / "ibcmd";
  return p;
}

TEST(ResolveIbcmd, BuildsAndMessages) {
  const std::vector<PlatformInstall> installs = {build("8.3.27.1", true, false), build("8.3.25.2", false, true)};
  auto [path, chosen] = resolve_ibcmd(std::nullopt, installs);
  EXPECT_EQ(path, "/opt/1cv8/x86_64/8.3.25.2/ibcmd");
  EXPECT_EQ(chosen.version, "8.3.25.2");
  EXPECT_EQ(resolve_ibcmd("8.3.25", installs).first, "/opt/1cv8/x86_64/8.3.25.2/ibcmd");

  // The error for a requested version whose build exists but has no ibcmd. It names that build's
  // directory.
  const std::string client_only =
      "ibcmd not found in /opt/1cv8/x86_64/8.3.27.1 \u2014 the 1C server components are not installed on this host "
      "(client-only install). Server operations require ibcmd; install the server distribution or use a host that "
      "has it.";
  struct Case {
    std::optional<std::string> version;
    std::vector<PlatformInstall> installs;
    std::string message;
  };
  // With no installs, the message names the requested version only when one was given. If no build
  // has ibcmd and no version was asked for, the generic message is used, not the client-only one.
  const std::vector<Case> cases = {
      {"8.3.27", installs, client_only},
      {"9.1", installs, "no installed 1C platform found matching '9.1'"},
      {std::nullopt, {}, "no installed 1C platform found"},
      {"8.3", {}, "no installed 1C platform found matching '8.3'"},
      // Builds are installed but none has ibcmd, and no version was asked for.
      {std::nullopt, {build("8.3.27.1", true, false), build("8.3.24.1", false, false)},
       "no installed 1C platform found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      resolve_ibcmd(c.version, c.installs);
      ADD_FAILURE() << "no error";
    } catch (const OneCError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// With a log path, `--out <path>` is appended after every given argument. With `std::nullopt`, the
// argv is the program followed by the arguments unchanged.
TEST(CommandArgv, OutComesLast) {
  EXPECT_EQ(command_argv("/x/ibcmd", {"infobase", "dump", "--data=/d", "/b/a.dt"}, fs::path("/logs/b.log")),
            (Args{"/x/ibcmd", "infobase", "dump", "--data=/d", "/b/a.dt", "--out", "/logs/b.log"}));
  EXPECT_EQ(command_argv("/x/ibcmd", {"infobase", "dump"}, std::nullopt), (Args{"/x/ibcmd", "infobase", "dump"}));
}

// ibcmd linked to the stand-in over a server root with one PostgreSQL server.
class IbcmdRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "bin");
    ibcmd_ = tmp_ / "bin" / "ibcmd";
    fs::create_symlink(fs::path(ONDREL_BINARY_DIR) / "onec-emulator", ibcmd_);
    root_ = tmp_ / "dbms";
    write_file(root_ / "pg1" / "dbms.json", R"({"dbms": "postgresql", "users": {"postgres": "pg pw"}})");
    ::setenv("ONEC_EMU_SERVER_ROOT", root_.c_str(), 1);
    ::unsetenv("ONEC_EMU_DELAY");
  }
  void TearDown() override {
    ::unsetenv("ONEC_EMU_SERVER_ROOT");
    ::unsetenv("ONEC_EMU_DELAY");
  }

  // Temporary tree holding the `ibcmd` link, the server root, data directories and logs.
  TempTree tmp_;
  fs::path ibcmd_;
  fs::path root_;
};

// Covers three runs in turn: a dry run, a real create, and a repeated create that fails. It then
// runs a dump without a log path to check the console fallback and password masking.
TEST_F(IbcmdRunTest, CreatesDumpsAndReadsItsLog) {
  const Args options = dbms_args(PG, "--db-user", (tmp_ / "data").string(), true, true);
  Args create{"infobase", "create"};
  create.insert(create.end(), options.begin(), options.end());
  create.push_back("--create-database");

  // The `logs/deep` directories do not exist yet, so the real run must create them.
  const fs::path log = tmp_ / "logs" / "deep" / "create.log";
  const CommandResult dry = run(ibcmd_, create, log, DEFAULT_TIMEOUT, false, "trade");
  EXPECT_FALSE(dry.executed);
  EXPECT_THAT(dry.command, HasSubstr("--database-password=*** --database-name=trade"));
  EXPECT_THAT(dry.command, ::testing::EndsWith("--create-database --out " + log.string()));
  EXPECT_FALSE(fs::exists(tmp_ / "logs"));

  // The real run creates the database under `root_/pg1/trade/1Cv8.1CD`, and the last argument
  // comes back as the result's artifact.
  const CommandResult created = run(ibcmd_, create, log, DEFAULT_TIMEOUT, true, "trade");
  EXPECT_EQ(created.success, true) << created.log;
  EXPECT_EQ(created.artifact, "trade");
  EXPECT_TRUE(fs::exists(root_ / "pg1" / "trade" / "1Cv8.1CD"));

  // The same again: refused by the stand-in, written to the --out file, which becomes the log.
  const CommandResult again = run(ibcmd_, create, log);
  EXPECT_EQ(again.success, false);
  EXPECT_THAT(again.log, HasSubstr("already holds an infobase"));
  // The returned log is compared with the start of the file only, up to the log's own length.
  EXPECT_EQ(again.log, read_file(log).substr(0, again.log.size()));

  // Without a log path the console output is the log.
  const Args bad_password = dbms_args(with(PG, {{"db_password", "wrong"}}), "--database-user", (tmp_ / "data").string(),
                                      false, false);
  Args dump{"infobase", "dump"};
  dump.insert(dump.end(), bad_password.begin(), bad_password.end());
  dump.push_back((tmp_ / "x.dt").string());
  // No log path is given, so there is no `--out`, and the console output becomes the log.
  const CommandResult refused = run(ibcmd_, dump);
  EXPECT_EQ(refused.success, false);
  EXPECT_THAT(refused.log, HasSubstr("DBMS authentication failed"));
  // The wrong password `wrong` must not appear in the displayed command, because that option is
  // masked.
  EXPECT_THAT(refused.command, ::testing::Not(HasSubstr("wrong")));
}

TEST_F(IbcmdRunTest, MissingProgramAndTimeLimitAreErrors) {
  try {
    run(tmp_ / "none" / "ibcmd", {"infobase", "dump"});
    ADD_FAILURE() << "no error";
  } catch (const OneCError& e) {
    EXPECT_EQ(std::string(e.what()), "ibcmd not found: " + (tmp_ / "none" / "ibcmd").string());
  }
  ::setenv("ONEC_EMU_DELAY", "30", 1);
  try {
    run(ibcmd_, {"infobase", "dump"}, tmp_ / "logs" / "t.log", 1);
    ADD_FAILURE() << "no error";
  } catch (const OneCError& e) {
    EXPECT_STREQ(e.what(), "ibcmd timed out after 1s");
  }
}

}  // namespace
}  // namespace ondrel::core::ibcmd
