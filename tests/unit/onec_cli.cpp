// The 1C runner and the tools' operation context: argument vectors of the three modes, the masked
// display line, the result mapping, the choice of a build, log decoding, launching through the
// platform stand-in (logs, console fallback, time limit, missing program) and artifact names.
#include "core/onec_cli.h"

#include <cstdlib>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "core/secrets.h"
#include "platform_tree.h"
#include "stack_fixture.h"
#include "tools/common.h"

namespace ondrel::core {
namespace {

using ::testing::HasSubstr;
using ondrel::testing::emulator_platform;
using ondrel::testing::TempTree;
using ondrel::testing::write_file;

// Builds an install record without touching disk. bin_dir is derived from the version, and each
// binary path is set only when its flag is true, so builds can be made that lack a designer, ibcmd
// or rac.
PlatformInstall build(std::string version, bool designer, bool ibcmd = false, bool rac = false) {
  PlatformInstall p;
  p.version = version;
  p.bin_dir = "/opt/1cv8/x86_64/" + version;
  if (designer) p.thick = p.bin_dir / "1cv8";
  if (ibcmd) p.ibcmd = p.bin_dir / "ibcmd";
  if (rac) p.rac = p.bin_dir / "rac";
  return p;
}

// Shared by the argument-vector tests, this file profile carries a user and a password so the auth
// switches appear.
const json FILE_PROFILE = {{"kind", "file"}, {"file", "/bases/dev"}, {"ib_user", "Admin"}, {"ib_password", "s3cret"}};

TEST(ConnectionArgs, ByKind) {
  struct Case {
    json profile;
    std::vector<std::string> args;
    std::string error;
  };
  // A file profile becomes /F and its path as one argument, even with a blank in it, and a server
  // profile becomes /S and srvr/ref. A missing, empty or null location field is refused. The kind
  // is quoted in its message: single quotes normally, double quotes when it holds an apostrophe,
  // and None when it is absent.
  const std::vector<Case> cases = {
      {{{"kind", "file"}, {"file", "/bases/my base"}}, {"/F", "/bases/my base"}, ""},
      {{{"kind", "server"}, {"srvr", "srv1:1541"}, {"ref", "trade"}}, {"/S", "srv1:1541/trade"}, ""},
      {{{"kind", "file"}}, {}, "profile kind=file requires a 'file' path"},
      {{{"kind", "file"}, {"file", ""}}, {}, "profile kind=file requires a 'file' path"},
      {{{"kind", "server"}, {"srvr", "srv1"}}, {}, "profile kind=server requires 'srvr' and 'ref'"},
      {{{"kind", "server"}, {"ref", "trade"}, {"srvr", nullptr}}, {}, "profile kind=server requires 'srvr' and 'ref'"},
      {{{"kind", "web"}}, {}, "profile 'kind' must be 'file' or 'server', got 'web'"},
      {{{"kind", "it's"}}, {}, "profile 'kind' must be 'file' or 'server', got \"it's\""},
      {{{"file", "/bases/dev"}}, {}, "profile 'kind' must be 'file' or 'server', got None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.dump());
    if (c.error.empty()) {
      EXPECT_EQ(connection_args(c.profile), c.args);
    } else {
      try {
        connection_args(c.profile);
        ADD_FAILURE() << "no error";
      } catch (const OneCError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

TEST(AuthArgs, AttachedFormAndNoStrayPassword) {
  struct Case {
    json profile;
    std::vector<std::string> args;
  };
  // User and password are attached to their switches as single arguments, so blanks stay inside
  // them. A missing or null password gives a bare /P, and an absent or empty user drops both
  // switches, so a password never appears alone.
  const std::vector<Case> cases = {
      {{{"ib_user", "Admin"}, {"ib_password", "pw"}}, {"/NAdmin", "/Ppw"}},
      {{{"ib_user", "Иванов И."}, {"ib_password", "a b"}}, {"/NИванов И.", "/Pa b"}},
      {{{"ib_user", "Admin"}}, {"/NAdmin", "/P"}},
      {{{"ib_user", "Admin"}, {"ib_password", nullptr}}, {"/NAdmin", "/P"}},
      {{{"ib_password", "pw"}}, {}},
      {{{"ib_user", ""}, {"ib_password", "pw"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.dump());
    EXPECT_EQ(auth_args(c.profile), c.args);
  }
}

TEST(Display, MaskingThenQuoting) {
  struct Case {
    std::string arg;
    std::string shown;
  };
  // Masking happens before quoting. /P arguments are masked except bare /P and those starting
  // /Proxy, and every DBPwd and SPwd value is masked, even an empty one or one missing its closing
  // quote. Key names must match case exactly. An argument still holding a blank or tab is then
  // wrapped in double quotes, with its inner quotes left as they are.
  const std::vector<Case> cases = {
      {"/Ps3cret", "/P***"},
      {"/P", "/P"},
      {"/Pa b", "/P***"},  // masked before quoting: no blank left
      {"/Proxy", "/Proxy"},
      {"/ProxySrv proxy", "\"/ProxySrv proxy\""},
      {"/Public/base.dt", "/P***"},
      {"/NAdmin", "/NAdmin"},
      {"Srvr=\"s\";Ref=\"r\";DBPwd=\"p w\";", "Srvr=\"s\";Ref=\"r\";DBPwd=\"***\";"},
      {"File=\"/my dir\";DBPwd=\"x\";", "\"File=\"/my dir\";DBPwd=\"***\";\""},
      {"SPwd=\"a\";DBPwd=\"b\";SPwd=\"\";", "SPwd=\"***\";DBPwd=\"***\";SPwd=\"***\";"},
      {"dbpwd=\"kept\"", "dbpwd=\"kept\""},  // key names are case-sensitive
      {"DBPwd=\"unclosed secret", "DBPwd=\"***\""},
      {"tab\there", "\"tab\there\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(display({c.arg}), c.shown);
  }
  // Arguments are joined by single spaces, and each one is masked and quoted on its own.
  EXPECT_EQ(display({"/opt/1c v8/1cv8", "DESIGNER", "/Ppw"}), "\"/opt/1c v8/1cv8\" DESIGNER /P***");
}

TEST(ArgumentVectors, ThreeModesInOrder) {
  const PlatformInstall p = build("8.3.24.1467", true);
  const std::string exe = p.thick->string();
  // The designer order is: program, DESIGNER, connection, auth, the two startup-suppressing
  // switches, the caller's arguments, and finally /Out with the log path.
  EXPECT_EQ(designer_argv(p, FILE_PROFILE, {"/DumpIB", "/b/x.dt"}, "/logs/op.log"),
            (std::vector<std::string>{exe, "DESIGNER", "/F", "/bases/dev", "/NAdmin", "/Ps3cret",
                                      "/DisableStartupDialogs", "/DisableStartupMessages", "/DumpIB", "/b/x.dt",
                                      "/Out", "/logs/op.log"}));
  const json server = {{"kind", "server"}, {"srvr", "srv"}, {"ref", "ib"}};
  // A server profile without ib_user adds no auth switches. The launch parameter becomes a single
  // argument with /C prefixed.
  EXPECT_EQ(enterprise_argv(p, server, "/t/va.epf", "StartFeaturePlayer;VAParams=/t/va.json", "/logs/t.log"),
            (std::vector<std::string>{exe, "ENTERPRISE", "/S", "srv/ib", "/DisableStartupDialogs",
                                      "/DisableStartupMessages", "/Execute", "/t/va.epf",
                                      "/CStartFeaturePlayer;VAParams=/t/va.json", "/Out", "/logs/t.log"}));
  // An empty launch parameter and no log path drop /C and /Out entirely.
  EXPECT_EQ(enterprise_argv(p, server, "/t/va.epf", "", std::nullopt),
            (std::vector<std::string>{exe, "ENTERPRISE", "/S", "srv/ib", "/DisableStartupDialogs",
                                      "/DisableStartupMessages", "/Execute", "/t/va.epf"}));
  // The path is quoted inside the connection string, and the locale defaults to ru_RU.
  const std::string conn = file_conn_string("/bases/new base");
  EXPECT_EQ(conn, "File=\"/bases/new base\";Locale=\"ru_RU\";");
  EXPECT_EQ(file_conn_string("/b", "en_US"), "File=\"/b\";Locale=\"en_US\";");
  const std::vector<std::string> tail = {"/DisableStartupDialogs", "/DisableStartupMessages", "/Out", "/l.log"};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The list name chooses the tail: nullopt adds no /AddToList, an empty string adds a bare
  // /AddToList, and a non-empty name follows /AddToList. In every case the startup switches and
  // /Out come after.
  EXPECT_EQ(createinfobase_argv(p, conn, "/l.log", std::nullopt), with({exe, "CREATEINFOBASE", conn}));
  EXPECT_EQ(createinfobase_argv(p, conn, "/l.log", ""), with({exe, "CREATEINFOBASE", conn, "/AddToList"}));
  EXPECT_EQ(createinfobase_argv(p, conn, "/l.log", "Новая"),
            with({exe, "CREATEINFOBASE", conn, "/AddToList", "Новая"}));

  // This build has ibcmd but no 1cv8 path, so all three builders refuse it with a message naming
  // the version.
  const PlatformInstall thin = build("8.3.25.1257", false, true);
  for (auto make : std::vector<std::function<void()>>{
           [&] { designer_argv(thin, FILE_PROFILE, {}, "/l"); },
           [&] { enterprise_argv(thin, FILE_PROFILE, "x.epf", std::nullopt, std::nullopt); },
           [&] { createinfobase_argv(thin, conn, "/l", std::nullopt); }}) {
    try {
      make();
      ADD_FAILURE() << "no error";
    } catch (const OneCError& e) {
      EXPECT_STREQ(e.what(), "platform 8.3.25.1257 has no 1cv8 binary");
    }
  }
  // A wrong profile fails while the command is built, so a dry run fails too.
  EXPECT_THROW(run_designer(p, json{{"kind", "file"}}, {}, "/l", 600, false), OneCError);
}

TEST(CommandResultMapping, KeyRules) {
  // A dry result dumps only executed, command and dry_run true, even when an artifact is set.
  // Executed results add returncode and success, and add artifact and log only when these are
  // non-empty, in the key order shown.
  CommandResult dry{false, "1cv8 DESIGNER", std::nullopt, std::nullopt, "", "/b/x.dt"};
  EXPECT_EQ(dry.as_dict().dump(), R"({"executed":false,"command":"1cv8 DESIGNER","dry_run":true})");
  CommandResult ran{true, "c", 0, true, "", ""};
  EXPECT_EQ(ran.as_dict().dump(), R"({"executed":true,"command":"c","returncode":0,"success":true})");
  CommandResult full{true, "c", 101, false, "errors", "/b/x.dt"};
  EXPECT_EQ(full.as_dict().dump(),
            R"({"executed":true,"command":"c","returncode":101,"success":false,"artifact":"/b/x.dt","log":"errors"})");
}

// Maps both a choice and a refusal to one string, so the table can compare them alike.
std::string message_of(const std::optional<std::string>& version, std::string_view capability,
                       const std::vector<PlatformInstall>& installs) {
  try {
    return "picked " + resolve_platform(version, capability, installs).version;
  } catch (const OneCError& e) {
    return e.what();
  }
}

TEST(ResolvePlatform, ChoiceAndFourMessages) {
  const std::vector<PlatformInstall> hosts = {build("8.3.25.1257", false, true), build("8.3.24.1467", true, true, true),
                                              build("8.3.9.2170", true)};
  struct Case {
    std::optional<std::string> version;
    std::string capability;
    std::vector<PlatformInstall> installs;
    std::string expected;
  };
  // With no version or an empty one, designer picks 8.3.24.1467 and ibcmd picks 8.3.25.1257. A
  // version string selects builds whose version begins with it, and when the chosen build lacks
  // the capability the call is refused, listing the builds that have it. The remaining messages
  // cover no installs (with or without a requested version), no matching version with the
  // installed list, and no build providing the capability, with each build's binaries.
  const std::vector<Case> cases = {
      {std::nullopt, "designer", hosts, "picked 8.3.24.1467"},
      {"", "designer", hosts, "picked 8.3.24.1467"},
      {std::nullopt, "ibcmd", hosts, "picked 8.3.25.1257"},
      {"8.3.24", "designer", hosts, "picked 8.3.24.1467"},
      {"8.3.9", "designer", hosts, "picked 8.3.9.2170"},
      // The newest 8.3 build lacks a designer: no older 8.3 build is tried.
      {"8.3", "designer", hosts,
       "platform 8.3.25.1257 was requested but has no designer binary (it provides: ibcmd). Builds with designer: "
       "8.3.24.1467, 8.3.9.2170"},
      {"8.3.25", "rac", {build("8.3.25.1", false)},
       "platform 8.3.25.1 was requested but has no rac binary (it provides: nothing usable). Builds with rac: none"},
      {std::nullopt, "designer", {}, "no installed 1C platform found"},
      {"8.3.27", "designer", {}, "no installed 1C platform found matching '8.3.27'"},
      {"8.2", "designer", hosts,
       "no installed 1C platform matching '8.2' (installed: 8.3.25.1257, 8.3.24.1467, 8.3.9.2170)"},
      {std::nullopt, "designer", {build("8.3.25.1257", false, true, true), build("8.3.20.1", false)},
       "no installed 1C platform provides designer (installed: 8.3.25.1257 [ibcmd, rac]; 8.3.20.1 [nothing "
       "usable]). A server-only or thin-client build ships no 1cv8 with a DESIGNER mode."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.value_or("<none>") + " " + c.capability);
    EXPECT_EQ(message_of(c.version, c.capability, c.installs), c.expected);
  }
}

TEST(ReadLog, DecodingChain) {
  TempTree tmp;
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  // Decoding is tried in this order: UTF-8, with a leading byte-order mark stripped, then
  // windows-1251, then UTF-16 little-endian. If none fits, UTF-8 with replacement characters is
  // used, and the result is trimmed of surrounding whitespace.
  const std::vector<Case> cases = {
      {"utf8 with bom", "\xEF\xBB\xBF  Ext1\nРасширение2\r\n", "Ext1\nРасширение2"},
      {"utf8 plain", "ok", "ok"},
      {"cp1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
      // 0x98 is undefined in windows-1251, so UTF-16 gets its turn: U+0498 and U+0041, little-endian.
      {"utf16 le", std::string("\x98\x04\x41\x00", 4), "ҘA"},
      {"utf16 with bom", "\xFF\xFE\x98\x04", "Ҙ"},
      // An odd length rules UTF-16 out as well.
      {"nothing fits", "ab\x98", "ab\xEF\xBF\xBD"},
      {"blank", " \n\t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(tmp / "out.log", c.bytes);
    EXPECT_EQ(_read_log(tmp / "out.log"), c.text);
  }
  // A log file that does not exist reads as an empty string rather than an error.
  EXPECT_EQ(_read_log(tmp / "missing.log"), "");
}

// A tree with the stand-in linked as 1cv8, and scripts standing in for programs that print.
class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulated 1cv8 is installed under bin with this version.
    platform_ = emulator_platform(tmp_ / "bin", "8.3.24.1467");
    base_ = tmp_ / "base";
    profile_ = {{"kind", "file"}, {"file", base_.string()}};
    ::unsetenv("ONEC_EMU_DELAY");
  }
  void TearDown() override { ::unsetenv("ONEC_EMU_DELAY"); }

  fs::path script(const std::string& body) {
    // Each call writes a new numbered executable, so the cases within one test never overwrite
    // another case's program.
    const fs::path path = tmp_ / ("prog" + std::to_string(++scripts_));
    write_file(path, "#!/bin/sh\n" + body + "\n", true);
    return path;
  }

  TempTree tmp_;
  PlatformInstall platform_;
  fs::path base_;
  json profile_;
  int scripts_ = 0;
};

TEST_F(ExecuteTest, DryRunLaunchesNothingAndCreatesNothing) {
  const fs::path log = tmp_ / "logs" / "deep" / "op.log";
  // Passing false makes this a dry run: the result has executed false and three keys, and neither
  // the log's parent folders nor the base are created.
  const auto result = run_createinfobase(platform_, file_conn_string(base_.string()), log, std::nullopt, 600, false,
                                         "artifact");
  EXPECT_FALSE(result.executed);
  EXPECT_EQ(result.as_dict().size(), 3u);
  EXPECT_FALSE(fs::exists(tmp_ / "logs"));
  EXPECT_FALSE(fs::exists(base_));
  // A missing program is not looked for in a dry run.
  PlatformInstall gone = platform_;
  gone.thick = tmp_ / "nowhere" / "1cv8";
  EXPECT_NO_THROW(run_designer(gone, profile_, {"/DumpIB", "x.dt"}, log, 600, false));
}

TEST_F(ExecuteTest, RunsThroughTheStandInAndReadsItsLog) {
  const fs::path log = tmp_ / "logs" / "deep" / "create.log";
  // With the default arguments the emulator really runs, creating the base file and the log's
  // missing parent folders.
  auto created = run_createinfobase(platform_, file_conn_string(base_.string()), log);
  EXPECT_TRUE(created.executed);
  EXPECT_EQ(created.returncode, 0);
  EXPECT_TRUE(fs::exists(base_ / "1Cv8.1CD"));
  EXPECT_TRUE(fs::exists(log));  // parent directories made for the log

  const fs::path list_log = tmp_ / "logs" / "list.log";
  auto listed = run_designer(platform_, profile_, {"/DumpDBCfgList", "-AllExtensions"}, list_log);
  EXPECT_EQ(listed.success, true);
  // Failure: non-zero exit, still a result, the /Out text as the log (byte-order mark gone).
  auto failed = run_designer(platform_, profile_, {"/DeleteCfg", "-Extension", "Nope"}, list_log);
  EXPECT_TRUE(failed.executed);
  EXPECT_NE(failed.returncode, 0);
  EXPECT_EQ(failed.success, false);
  EXPECT_FALSE(failed.log.empty());
  // rfind with position 0 checks only the start, so this asserts that the log does not begin with
  // a byte-order mark.
  EXPECT_NE(failed.log.rfind("\xEF\xBB\xBF", 0), 0u);
}

TEST_F(ExecuteTest, ConsoleOutputWhenNoLog) {
  struct Case {
    std::string body;
    std::optional<std::string> log;
  };
  // Stdout is used when it has text, otherwise stderr, with both trimmed and any invalid byte
  // replaced. With no output at all the dict has no log key and log is empty.
  const std::vector<Case> cases = {
      {"echo '  out text  '; echo err >&2", "out text"},
      {"echo err text >&2; exit 3", "err text"},
      {"printf '\\377x'", "\xEF\xBF\xBDx"},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case gets a 30-second limit and a real run, with a log path that the script never
    // writes.
    const auto result = _execute({script(c.body).string()}, tmp_ / "never-written.log", 30, true);
    EXPECT_TRUE(result.executed);
    EXPECT_EQ(result.as_dict().contains("log"), c.log.has_value());
    EXPECT_EQ(result.log, c.log.value_or(""));
  }
  // The file wins over the console when it has text.
  const fs::path log = tmp_ / "written.log";
  const auto result = _execute({script("echo console; printf 'from file' > " + log.string()).string()}, log, 30, true);
  EXPECT_EQ(result.log, "from file");
  // With no log path the program's own exit code is passed through as returncode.
  EXPECT_EQ(_execute({script("exit 7").string()}, std::nullopt, 30, true).returncode, 7);
}

TEST_F(ExecuteTest, MissingProgramAndTimeLimit) {
  PlatformInstall gone = platform_;
  gone.thick = tmp_ / "nowhere" / "1cv8";
  // On a real run the missing binary is reported with its full path, unlike the dry run above.
  try {
    run_designer(gone, profile_, {"/DumpIB", "x.dt"}, tmp_ / "l.log");
    ADD_FAILURE() << "no error";
  } catch (const OneCError& e) {
    EXPECT_EQ(std::string(e.what()), "1C binary not found: " + gone.thick->string());
  }

  run_createinfobase(platform_, file_conn_string(base_.string()), tmp_ / "c.log");
  // The base's file is saved so that the timeout can be shown to leave it unchanged.
  const std::string before = testing::read_file(base_ / "1Cv8.1CD");
  ::setenv("ONEC_EMU_DELAY", "30", 1);
  try {
    // The 30-second delay against a 1-second limit makes the run time out, and the error reports
    // the limit in seconds.
    run_designer(platform_, profile_, {"/DeleteCfg", "-Extension", "E"}, tmp_ / "t.log", 1);
    ADD_FAILURE() << "no error";
  } catch (const OneCError& e) {
    EXPECT_STREQ(e.what(), "command timed out after 1s");
  }
  EXPECT_EQ(testing::read_file(base_ / "1Cv8.1CD"), before);

  // A process the program left behind with the output pipes open is killed with it.
  try {
    // The background sleep keeps the output pipes open after the script's own sleep, yet the same
    // time-limit error is still reported after 1 second.
    _execute({script("sleep 30 & sleep 30").string()}, std::nullopt, 1, true);
    ADD_FAILURE() << "no error";
  } catch (const OneCError& e) {
    EXPECT_STREQ(e.what(), "command timed out after 1s");
  }
}

TEST_F(ExecuteTest, ProgramThatCannotStartIsTheSystemsError) {
  const fs::path plain = tmp_ / "not-executable";
  write_file(plain, "data");
  // A file without execute permission cannot start, and this surfaces as std::system_error, not as
  // OneCError.
  EXPECT_THROW(_execute({plain.string()}, std::nullopt, 5, true), std::system_error);
}

}  // namespace
}  // namespace ondrel::core

namespace ondrel::tools {
namespace {

using ::testing::HasSubstr;
using ondrel::testing::StackGuard;
using ondrel::testing::TempTree;

TEST(Slugify, Table) {
  // The cases show the slug rules. ASCII letters are lowercased, and Cyrillic letters and other
  // characters become separators, with each run collapsing to one hyphen. Inner dots and
  // underscores are kept, while leading and trailing dots and hyphens are trimmed and existing
  // hyphens are not merged. When nothing is left the result is config.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Тестовая Конфигурация 2.0  ", "2.0"},
      {"Бухгалтерия", "config"},
      {"Acme_Prod", "acme_prod"},
      {"", "config"},
      {"  ", "config"},
      {"..a b..", "a-b"},
      {"-x--y-", "x--y"},
      {"Ext 1 / Ext 2", "ext-1-ext-2"},
      {"trade@srv1:1541", "trade-srv1-1541"},
      {"a\tb", "a-b"},
  };
  for (const auto& [value, slug] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(slugify(value), slug);
  }
}

TEST(Timestamp, LocalSecondsForm) {
  // The timestamp has eight digits, a hyphen, then six digits.
  EXPECT_TRUE(std::regex_match(timestamp(), std::regex(R"(\d{8}-\d{6})"))) << timestamp();
}

class ResolveTest : public ::testing::Test {
 protected:
  TempTree tmp_;
  StackGuard stack_{tmp_ / "stack"};
};

TEST_F(ResolveTest, UnknownProfileAndUnusableBuildAreInputErrors) {
  try {
    // An unknown profile is an input error that quotes the name, here in double quotes since it
    // holds an apostrophe.
    resolve("no'pe");
    ADD_FAILURE() << "no error";
  } catch (const ToolInputError& e) {
    EXPECT_STREQ(e.what(), "no such profile: \"no'pe\"");
  }
  core::get_runtime().secrets->set("dev", {{"kind", "file"}, {"file", "/b"}, {"platform_version", "7.7"}});
  // The profile's pin is used when the call names no build; an explicit version wins over it.
  try {
    resolve("dev");
    ADD_FAILURE() << "no error";
  } catch (const ToolInputError& e) {
    EXPECT_THAT(e.what(), HasSubstr("'7.7'"));
  }
  try {
    resolve("dev", "6.6");
    ADD_FAILURE() << "no error";
  } catch (const ToolInputError& e) {
    EXPECT_THAT(e.what(), HasSubstr("'6.6'"));
  }
}

TEST_F(ResolveTest, LogPathUnderTheLogs) {
  // The log file lands directly in the runtime's logs folder and is named after the tool, followed
  // by a timestamp and .log.
  const fs::path path = log_path(core::get_runtime(), "check_config");
  EXPECT_EQ(path.parent_path(), core::get_runtime().layout.logs_dir());
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(check_config-\d{8}-\d{6}\.log)")));
}

}  // namespace
}  // namespace ondrel::tools
