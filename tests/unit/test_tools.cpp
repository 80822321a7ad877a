// run_tests on a real runtime over a temporary stack, with a small script in place of 1cv8 that
// records the arguments it got, writes an /Out log and exits with the code a test gives it: the
// exact command, dry run against execution, the runner setting, the processor check, the verdict
// by exit code, audit lines without the password, and the errors that fail the call.
#include "tools/test_tools.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "platform_tree.h"
#include "util/yaml_load.h"

namespace ondrel::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ondrel::testing::read_file;
using ondrel::testing::write_file;

// The password has a space and non-ASCII letters. Tests require it whole as one launched argument,
// yet absent from results and the audit, where it must appear as /P***.
constexpr const char* PASSWORD = "pw s3cret-Пароль";

// Writes its arguments one per line to argv.txt beside itself, a UTF-8 /Out log with a BOM,
// and exits with the number in exit_code.txt (0 without one).
constexpr const char* FAKE_1CV8 = R"(#!/bin/sh
here=$(dirname "$0")
: > "$here/argv.txt"
out=
prev=
for a in "$@"; do
  printf '%s\n' "$a" >> "$here/argv.txt"
  [ "$prev" = /Out ] && out=$a
  prev=$a
done
[ -n "$out" ] && printf '\357\273\277 3 scenarios, log line \n' > "$out"
exit $(cat "$here/exit_code.txt" 2>/dev/null || echo 0)
)";

// Sets the runtime to the vanessa runner, puts the recording script where the thick client is
// expected, and stages a processor file for executed runs.
class RunTestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configure("vanessa");
    write_file(bin_ / "1cv8", FAKE_1CV8, true);
    write_file(epf_, "processor");
    platform_.version = "8.3.24.1467";
    platform_.bin_dir = bin_;
    platform_.thick = bin_ / "1cv8";
  }

  // Calling this again with another runner re-initializes the runtime on the same stack root,
  // which is how a test switches runners.
  void configure(const std::string& runner) {
    config::Settings settings;
    settings.stack_root = tree_ / "stack";
    settings.secret_backend = "env";
    settings.test_runner = runner;
    core::init(settings);
  }

  // The connection carries a user and the password, so commands show /NAdmin and a masked /P.
  OperationContext context() const {
    return OperationContext{core::get_runtime(),
                            json{{"kind", "file"}, {"file", (tree_ / "base").string()}, {"ib_user", "Admin"},
                                 {"ib_password", PASSWORD}},
                            platform_};
  }

  RunTestsArgs call(bool execute, std::optional<std::string> params = std::nullopt) const {
    RunTestsArgs args;
    args.profile = "qa";
    args.vanessa_epf = epf_.string();
    args.vanessa_params = std::move(params);
    args.execute = execute;
    return args;
  }

  // Reads back what the script recorded, one argument per line; comparing whole lines checks that
  // each value arrived as a single argument.
  std::vector<std::string> launched_argv() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(bin_ / "argv.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static util::YamlValue load(const std::string& text) { return util::load_yaml(text, "result"); }
  static std::vector<json> audit() { return core::get_runtime().audit.tail(); }
  // The audit file may not exist yet when nothing was audited, and then an empty string is
  // returned instead of a read error.
  static std::string audit_text() {
    std::error_code ec;
    const auto path = core::get_runtime().audit.path();
    return fs::exists(path, ec) ? read_file(path) : std::string();
  }

  ondrel::testing::TempTree tree_{"ondrel-run-tests"};
  fs::path bin_ = tree_ / "opt" / "8.3.24.1467" / "bin";
  fs::path epf_ = tree_ / "va" / "vanessa-automation.epf";
  core::PlatformInstall platform_;
};

// Checks the exact key order of the YAML reply, the full command up to its timestamped log name,
// and that the audit line shows neither the password nor the runner parameters.
TEST_F(RunTestsTest, DryRunReturnsTheExactEnterpriseCommandAndLaunchesNothing) {
  RunTestsArgs args = call(false, "StartFeaturePath=/f;ЗакрытьTestClient;ПутьКОтчёту=/r/report.xml");
  // The path has a space and does not exist; the dry run still succeeds and quotes the path in the
  // command.
  args.vanessa_epf = (tree_ / "not staged yet.epf").string();  // a dry run does not look at it
  const std::string text = run_tests_in(context(), args);

  const std::string logs = (tree_ / "stack" / "logs").string();
  EXPECT_THAT(text, MatchesRegex("status: ok\nprofile: qa\nplatform: 8\\.3\\.24\\.1467\nrunner: vanessa\n"
                                 "executed: false\ncommand: .*\ndry_run: true\n"));
  const std::string command = load(text).find("command")->text;
  const std::string expected_start = platform_.thick->string() + " ENTERPRISE /F " + (tree_ / "base").string() +
                                     " /NAdmin /P*** /DisableStartupDialogs /DisableStartupMessages /Execute \"" +
                                     args.vanessa_epf +
                                     "\" /CStartFeaturePath=/f;ЗакрытьTestClient;ПутьКОтчёту=/r/report.xml /Out " +
                                     logs + "/run_tests-";
  // The log goes under the stack's logs directory, named run_tests- followed by an eight-digit
  // date and a six-digit time.
  EXPECT_EQ(command.substr(0, expected_start.size()), expected_start);
  EXPECT_THAT(command.substr(expected_start.size()), MatchesRegex("[0-9]{8}-[0-9]{6}\\.log"));
  EXPECT_FALSE(fs::exists(bin_ / "argv.txt"));

  const json entry = audit().back();
  EXPECT_EQ(entry["tool"], "run_tests");
  EXPECT_EQ(entry["status"], "ok");
  // The audited args hold only the profile, the processor path and execute, even though parameters
  // were given.
  EXPECT_EQ(entry["args"], json({{"profile", "qa"}, {"vanessa_epf", args.vanessa_epf}, {"execute", false}}));
  EXPECT_EQ(entry["detail"], "dry-run");
  EXPECT_THAT(text + audit_text(), Not(HasSubstr("s3cret")));
}

// Both a null and an empty parameter string leave out /C; a processor path without spaces stays
// unquoted.
TEST_F(RunTestsTest, NoParametersMeansNoCKey) {
  for (const std::optional<std::string>& params : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const std::string command = load(run_tests_in(context(), call(false, params))).find("command")->text;
    EXPECT_THAT(command, HasSubstr(" /Execute " + epf_.string() + " /Out "));
    EXPECT_THAT(command, Not(HasSubstr(" /C")));
  }
}

// Any runner other than vanessa is refused the same way for dry runs and executions, before
// anything is audited or launched.
TEST_F(RunTestsTest, AnotherRunnerRefusesEveryCallWithoutAnAuditLine) {
  configure("behave");
  for (bool execute : {false, true}) {
    EXPECT_EQ(run_tests_in(context(), call(execute)), "status: error\nerror: test_runner is 'behave', not 'vanessa'\n");
  }
  EXPECT_TRUE(audit().empty());
  EXPECT_FALSE(fs::exists(bin_ / "argv.txt"));
}

// A missing file and a directory both count as not found, but only when executing.
TEST_F(RunTestsTest, ExecutingNeedsTheProcessorFile) {
  for (const fs::path& missing : {tree_ / "va" / "absent.epf", tree_ / "va"}) {
    RunTestsArgs args = call(true);
    args.vanessa_epf = missing.string();
    EXPECT_EQ(run_tests_in(context(), args), "status: error\nerror: 'vanessa_epf not found: " + missing.string() + "'\n");
  }
  EXPECT_TRUE(audit().empty());
  EXPECT_FALSE(fs::exists(bin_ / "argv.txt"));
}

// The call's status stays ok whatever the client's exit code; only success and the audit status
// follow the code, 0 meaning success and 3 meaning failure.
TEST_F(RunTestsTest, VerdictIsTheClientsExitCode) {
  const struct {
    const char* exit_code;
    bool success;
    const char* audit_status;
  } cases[] = {{"0", true, "ok"}, {"3", false, "error"}};
  for (const auto& c : cases) {
    write_file(bin_ / "exit_code.txt", c.exit_code);
    const util::YamlValue result = load(run_tests_in(context(), call(true, "ПутьКОтчёту=/r/report.xml")));
    EXPECT_EQ(result.find("status")->text, "ok") << c.exit_code;
    EXPECT_TRUE(result.find("executed")->boolean);
    EXPECT_EQ(result.find("returncode")->integer, std::stoi(c.exit_code));
    EXPECT_EQ(result.find("success")->boolean, c.success);
    // The log field is the /Out file with its byte order mark and surrounding spaces stripped.
    EXPECT_EQ(result.find("log")->text, "3 scenarios, log line");
    EXPECT_EQ(result.find("dry_run"), nullptr);
    EXPECT_THAT(result.find("command")->text, HasSubstr(" /P*** "));

    // the client got the real password and the parameters attached to /C
    const auto argv = launched_argv();
    EXPECT_THAT(argv, ::testing::Contains(std::string("/P") + PASSWORD));
    EXPECT_THAT(argv, ::testing::Contains("/CПутьКОтчёту=/r/report.xml"));

    const json entry = audit().back();
    EXPECT_EQ(entry["status"], c.audit_status);
    EXPECT_EQ(entry["args"], json({{"profile", "qa"}, {"vanessa_epf", epf_.string()}, {"execute", true}}));
    EXPECT_FALSE(entry.contains("detail"));
  }
  EXPECT_THAT(audit_text(), Not(HasSubstr("s3cret")));
}

// A missing binary at launch throws OneCError instead of returning an error result, and leaves no
// audit line.
TEST_F(RunTestsTest, MissingClientAtLaunchFailsTheCallWithoutAnAuditLine) {
  fs::remove(bin_ / "1cv8");
  EXPECT_THROW(
      {
        try {
          run_tests_in(context(), call(true));
        } catch (const core::OneCError& e) {
          EXPECT_EQ(std::string(e.what()), "1C binary not found: " + platform_.thick->string());
          throw;
        }
      },
      core::OneCError);
  EXPECT_TRUE(audit().empty());
}

// run_tests looks the profile up itself; the doubled quotes are YAML's escape for a quote inside
// the single-quoted error text.
TEST_F(RunTestsTest, UnknownProfileIsAnErrorResult) {
  RunTestsArgs args = call(false);
  args.profile = "ghost";
  EXPECT_EQ(run_tests(args), "status: error\nerror: 'no such profile: ''ghost'''\n");
  EXPECT_TRUE(audit().empty());
}

// profile and vanessa_epf have no default and so must be given; vanessa_params defaults to null
// and execute to false.
TEST(RunTestsDecl, SlowDryRunByDefaultWithItsParametersInOrder) {
  const auto decls = test_tool_decls();
  ASSERT_EQ(decls.size(), 1u);
  const mcp::ToolDecl& decl = decls.front();
  EXPECT_EQ(decl.name, "run_tests");
  EXPECT_TRUE(decl.slow);
  EXPECT_FALSE(decl.annotations.read_only);
  std::vector<std::string> names;
  for (const auto& p : decl.params) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"profile", "vanessa_epf", "vanessa_params", "platform_version", "execute"}));
  EXPECT_FALSE(decl.params[0].default_value.has_value());
  EXPECT_FALSE(decl.params[1].default_value.has_value());
  EXPECT_EQ(*decl.params[2].default_value, json(nullptr));
  EXPECT_EQ(*decl.params[4].default_value, json(false));
}

}  // namespace
}  // namespace ondrel::tools
