// run_shell on a real runtime over a temporary stack: the program-name parser, the gate
// (disabled, allowlist, force), dry run against execution, output rules, the timeout that ends
// the shell's whole process group, and audit lines.
#include "tools/shell_tools.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "core/secrets.h"
#include "platform_tree.h"
#include "util/yaml_load.h"

namespace ondrel::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using ondrel::testing::read_file;

// --- program name ---------------------------------------------------------------------------

struct ProgramCase {
  // Command line, platform name passed to _program, and the program name it must yield.
  const char* command;
  const char* os_name;
  const char* program;
};

TEST(ShellProgram, NamesTheFirstWordWithoutDirectoryCaseOrExe) {
  // Only one trailing .exe is removed, so tool.exe.exe gives tool.exe. A trailing slash is
  // ignored, so /usr/bin/ gives bin, and an unclosed quote falls back to the first word with its
  // double quote stripped.
  const ProgramCase cases[] = {
      {"git status | grep x", "linux", "git"},
      {"  /usr/bin/GIT  status", "linux", "git"},
      {"\t\nls\t-l", "linux", "ls"},
      {"NOTEPAD.EXE file.txt", "linux", "notepad"},
      {"tool.exe.exe", "linux", "tool.exe"},
      {"ПРОГРАММА --key", "linux", "программа"},
      // a quoted first word runs to its closing quote; the double quotes are dropped
      {"\"C:\\Program Files\\Git\\bin\\git.exe\" status", "windows", "git"},
      {"\"/opt/my tools/Run\" x", "linux", "run"},
      {"\"a b\"c", "linux", "a b"},
      // backslashes separate only on Windows, where a drive prefix goes too
      {"C:\\Git\\bin\\git.exe status", "linux", "c:\\git\\bin\\git"},
      {"C:\\Git\\bin\\git.exe status", "windows", "git"},
      {"C:git.exe", "windows", "git"},
      {"/usr/bin/ status", "linux", "bin"},
      // single quotes stay: only double quotes are removed from the word's ends
      {"'/usr/bin/ls' -l", "linux", "ls'"},
      // a quote inside a word is an ordinary character
      {"ab\"c d\"", "linux", "ab\"c"},
      // an unclosed quotation anywhere: the first whitespace-separated word
      {"\"unclosed git status", "linux", "unclosed"},
      {"git commit -m \"half", "linux", "git"},
      {"echo 'it''s", "linux", "echo"},
      {"", "linux", ""},
      {"   ", "linux", ""},
      {"\"\"", "linux", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_program(c.command, c.os_name), c.program) << c.command << " on " << c.os_name;
  }
}

// The whole line goes to the platform shell as a single argument, /bin/sh -c on linux and cmd /c
// on windows, so pipes, redirections and quoting are left to that shell.
TEST(ShellProgram, ShellArgvHandsTheLineOverUnchanged) {
  EXPECT_EQ(shell_argv("a | b > 'c d'", "linux"), (std::vector<std::string>{"/bin/sh", "-c", "a | b > 'c d'"}));
  EXPECT_EQ(shell_argv("dir & echo x", "windows"), (std::vector<std::string>{"cmd", "/c", "dir & echo x"}));
}

// --- the tool on a temporary stack ----------------------------------------------------------

class RunShellTest : public ::testing::Test {
 protected:
  // By default the shell is enabled with an empty allowlist; tests that need another gate call
  // configure again.
  void SetUp() override { configure(true, {}); }

  // Rebuilds the runtime through core::init with the temporary stack as root and the env secret
  // backend, so audit lines and the default working directory come from that stack.
  void configure(bool enabled, std::vector<std::string> allowlist) {
    config::Settings settings;
    settings.stack_root = root_.path();
    settings.secret_backend = "env";
    settings.shell_enabled = enabled;
    settings.shell_allowlist = std::move(allowlist);
    core::init(settings);
  }
  // Parsed audit entries, used to check what was recorded and that nothing was.
  static std::vector<json> audit() { return core::get_runtime().audit.tail(); }
  // Raw audit file text, used to search for strings that must never be written.
  static std::string audit_text() { return read_file(core::get_runtime().audit.path()); }

  // Builds arguments with no cwd and no timeout set, so each call is a dry run unless execute is
  // passed.
  static RunShellArgs call(std::string command, bool execute = false, bool force = false) {
    RunShellArgs args;
    args.command = std::move(command);
    args.execute = execute;
    args.force = force;
    return args;
  }

  ondrel::testing::TempTree root_{"ondrel-shell"};
};

TEST_F(RunShellTest, DisabledRefusesEvenADryRunAndWritesNoAuditLine) {
  configure(false, {});
  // The disabled gate is checked first, so even a dry run or a forced call is refused, and nothing
  // is audited.
  EXPECT_EQ(run_shell(call("ls")),
            "status: error\nerror: 'run_shell is disabled (shell_enabled: false in ondrel.yaml)'\n");
  EXPECT_EQ(run_shell(call("ls", true, true)),
            "status: error\nerror: 'run_shell is disabled (shell_enabled: false in ondrel.yaml)'\n");
  EXPECT_TRUE(audit().empty());
}

TEST_F(RunShellTest, AllowlistRefusesOtherProgramsUnlessForced) {
  configure(true, {"ls", "git", "Grep", "cat.exe"});
  // The error lists the allowlist sorted, Grep, cat.exe, git, ls, although it was given as ls,
  // git, Grep, cat.exe.
  EXPECT_EQ(run_shell(call("rm -rf somewhere")),
            "status: error\nerror: program 'rm' is not in shell_allowlist (['Grep', 'cat.exe', 'git', 'ls']); pass "
            "force=true to run it anyway\n");
  // entries are compared as written: capitals or .exe in an entry never match
  EXPECT_THAT(run_shell(call("grep x file")), HasSubstr("program 'grep' is not in shell_allowlist"));
  // The command's program name is lower-cased and loses .exe, but allowlist entries are not, so
  // Grep and cat.exe never match.
  EXPECT_THAT(run_shell(call("cat file")), HasSubstr("program 'cat' is not in shell_allowlist"));
  EXPECT_TRUE(audit().empty());

  // In a pipeline only the first word counts, so git status | grep x passes as git.
  EXPECT_EQ(run_shell(call("git status | grep x")),
            "status: ok\ndry_run: true\ncommand: git status | grep x\ncwd: " + root_.path().string() +
                "\nprogram: git\nallowlisted: true\n");
  // A forced dry run is allowed but still reports allowlisted: false.
  EXPECT_EQ(run_shell(call("rm -rf somewhere", false, true)),
            "status: ok\ndry_run: true\ncommand: rm -rf somewhere\ncwd: " + root_.path().string() +
                "\nprogram: rm\nallowlisted: false\n");

  // forced only when the program was not allowlisted and force was given
  const std::string forced = run_shell(call("echo forced", true, true));
  EXPECT_THAT(forced, HasSubstr("forced: true\n"));
  EXPECT_THAT(forced, HasSubstr("output: forced\n"));
  // ls is allowlisted, so passing force does not make the run forced.
  EXPECT_THAT(run_shell(call("ls /", true, true)), HasSubstr("forced: false\n"));
}

TEST_F(RunShellTest, EmptyAllowlistLetsEveryProgramRunUnforced) {
  // With an empty allowlist every program counts as allowlisted, so force never marks a run as
  // forced.
  EXPECT_THAT(run_shell(call("anything-at-all")), HasSubstr("allowlisted: true\n"));
  EXPECT_THAT(run_shell(call("echo x", true, true)), HasSubstr("forced: false\n"));
}

TEST_F(RunShellTest, DryRunRunsNothingAndIsAudited) {
  RunShellArgs args = call("touch made-by-shell");
  // The dry run reports the given cwd but creates nothing there, and its audit entry records that
  // cwd with the detail dry-run.
  args.cwd = (root_.path() / "data").string();
  EXPECT_EQ(run_shell(args), "status: ok\ndry_run: true\ncommand: touch made-by-shell\ncwd: " + *args.cwd +
                                 "\nprogram: touch\nallowlisted: true\n");
  EXPECT_FALSE(fs::exists(root_.path() / "data" / "made-by-shell"));
  const json entry = audit().back();
  EXPECT_EQ(entry["tool"], "run_shell");
  EXPECT_EQ(entry["status"], "ok");
  EXPECT_EQ(entry["args"], json({{"command", "touch made-by-shell"}, {"cwd", *args.cwd}}));
  EXPECT_EQ(entry["detail"], "dry-run");
}

TEST_F(RunShellTest, ExecutionRunsInTheStackRootByDefaultAndIsAudited) {
  // Without a cwd the command runs in the stack root. Only pwd prints, because touch piped into
  // cat writes nothing, and the audit detail carries the return code.
  const std::string result = run_shell(call("pwd; touch made-by-shell | cat", true));
  EXPECT_EQ(result, "status: ok\ncommand: pwd; touch made-by-shell | cat\ncwd: " + root_.path().string() +
                        "\nforced: false\nreturncode: 0\nsuccess: true\noutput: " + root_.path().string() + "\n");
  EXPECT_TRUE(fs::exists(root_.path() / "made-by-shell"));
  const json entry = audit().back();
  EXPECT_EQ(entry["status"], "ok");
  EXPECT_EQ(entry["args"], json({{"command", "pwd; touch made-by-shell | cat"}, {"cwd", root_.path().string()}}));
  EXPECT_EQ(entry["detail"], "rc=0");
}

TEST_F(RunShellTest, NonZeroExitIsAnOkResultAuditedAsError) {
  RunShellArgs args = call("echo partial; exit 3", true);
  args.cwd = "";  // empty counts as absent
  // The tool call itself succeeds with success: false, while the audit entry is marked error with
  // rc=3.
  EXPECT_EQ(run_shell(args), "status: ok\ncommand: echo partial; exit 3\ncwd: " + root_.path().string() +
                                 "\nforced: false\nreturncode: 3\nsuccess: false\noutput: partial\n");
  const json entry = audit().back();
  EXPECT_EQ(entry["status"], "error");
  EXPECT_EQ(entry["detail"], "rc=3");
}

TEST_F(RunShellTest, OutputIsStdoutThenStderrTrimmedAndCutToTheLast6000Characters) {
  std::string digits;  // what remains of 00001..02000: the numbers from 00801 on
  // Adding 100000 and dropping the leading 1 zero-pads each number to five digits: 801 gives
  // 00801. The loop writes 2000 numbers of 5 characters, 10000 in all; the last 6000 characters
  // are 1200 numbers, 801 to 2000.
  for (int i = 801; i <= 2000; ++i) digits += std::to_string(100000 + i).substr(1);
  // Stdout comes before stderr with nothing between, surrounding whitespace is trimmed, CRLF
  // becomes LF, and an invalid byte becomes the Unicode replacement character.
  const struct {
    const char* command;
    std::string output;
  } cases[] = {
      {"printf E >&2; printf O", "OE"},
      {"printf '  \\n\\t x y \\n\\n'", "x y"},
      {"printf 'a\\r\\nb'", "a\nb"},
      {"printf '\\377ok'", "\xEF\xBF\xBDok"},
      {"printf 'Привет'", "Привет"},
      {"i=1; while [ $i -le 2000 ]; do printf '%05d' $i; i=$((i+1)); done", digits},
      // far more than is held while running: the tail is still exact
      {"head -c 5000000 /dev/zero | tr '\\0' x; printf ' tail-marker'; echo err-tail >&2",
       std::string(6000 - 20, 'x') + " tail-markererr-tail"},
  };
  // In the last case, 5000000 x characters are followed by ' tail-marker' (12 characters) and
  // 'err-tail' (8, its newline trimmed). Only 6000 - 20 x characters remain in front of them.
  for (const auto& c : cases) {
    // The result text is parsed as YAML so its output field can be compared without re-quoting.
    const util::YamlValue result = util::load_yaml(run_shell(call(c.command, true)), "result");
    ASSERT_TRUE(result.find("output")) << c.command;
    EXPECT_EQ(result.find("output")->text, c.output) << c.command;
    EXPECT_TRUE(result.find("success")->boolean) << c.command;
  }
}

// A working directory that does not exist raises instead of returning an error result, and no
// audit line is written.
TEST_F(RunShellTest, MissingWorkingDirectoryFailsTheCallWithoutAnAuditLine) {
  RunShellArgs args = call("true", true);
  args.cwd = (root_.path() / "no-such-dir").string();
  EXPECT_THROW(run_shell(args), std::runtime_error);
  EXPECT_TRUE(audit().empty());
}

TEST_F(RunShellTest, TheStoreKeyIsNotHandedToTheShellAndNoOutputReachesTheAudit) {
  // The store key variable is saved so it can be restored after the call whatever its previous
  // state.
  const char* previous = std::getenv(core::KEY_ENV_VAR.c_str());
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  const std::string key = "c2VjcmV0LWtleS1mb3ItdGhlLXN0b3JlLTAxMjM0NTY3ODk=";
  ::setenv(core::KEY_ENV_VAR.c_str(), key.c_str(), 1);
  ::setenv("ONDREL_SHELL_TEST_VISIBLE", "seen", 1);
  // The echo shows what the child shell sees of each variable; the store key must arrive empty
  // while the other variable passes through.
  const std::string result =
      run_shell(call("echo \"key=[$" + core::KEY_ENV_VAR + "] other=[$ONDREL_SHELL_TEST_VISIBLE]\"; echo out-only", true));
  // The environment is restored before any expectation so a failing check cannot leave it changed.
  if (saved) ::setenv(core::KEY_ENV_VAR.c_str(), saved->c_str(), 1);
  else ::unsetenv(core::KEY_ENV_VAR.c_str());
  ::unsetenv("ONDREL_SHELL_TEST_VISIBLE");

  EXPECT_THAT(result, HasSubstr("key=[] other=[seen]"));
  EXPECT_THAT(result, Not(HasSubstr(key)));
  const std::string log = audit_text();
  EXPECT_THAT(log, Not(HasSubstr(key)));
  EXPECT_THAT(log, Not(HasSubstr("out-only\n")));  // the command is recorded, never its output
  // The command line is audited with the variable reference, not its value, so seen must not
  // appear.
  EXPECT_THAT(log, Not(HasSubstr("seen")));
}

// Process state letter and process group id read from the stat file under /proc.
struct ProcState {
  char state;
  int pgid;
};

// State letter and process group of a process, or none when it is gone.
std::optional<ProcState> proc_state(const fs::path& dir) {
  // Returns nothing when the stat file cannot be read, for example because the process has gone.
  std::ifstream stat(dir / "stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name sits in parentheses and may itself contain spaces or parentheses, so parsing
  // starts after the last closing one.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skipping ") " leaves the state, the parent id and the group id as the first three fields.
  std::istringstream fields(line.substr(close + 2));
  ProcState st{};
  int ppid = 0;
  fields >> st.state >> ppid >> st.pgid;
  return st;
}

bool running(int pid) {
  const auto st = proc_state("/proc/" + std::to_string(pid));
  // Zombie and dead states count as not running, since such a process no longer executes.
  return st && st->state != 'Z' && st->state != 'X';
}

// Processes of the group pgid that have not ended (zombies count as ended).
std::vector<int> live_members(int pgid) {
  std::vector<int> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only numeric entries of /proc are processes; others such as self are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto st = proc_state(entry.path());
    if (st && st->pgid == pgid && st->state != 'Z' && st->state != 'X') members.push_back(std::stoi(name));
  }
  return members;
}

TEST_F(RunShellTest, TimeoutKillsTheShellAndEverythingItStarted) {
  // The background child ignores the polite signals and keeps the output pipes open.
  const std::string command =
      "echo $$ > shell.pid; (trap '' TERM HUP INT; sleep 300; touch survived) & echo $! > child.pid; sleep 300";
  // The shell records its own pid and its background child's pid. The child ignores TERM, HUP and
  // INT and keeps the output pipes open, so only a kill of the whole group ends it.
  RunShellArgs args = call(command, true);
  // A one-second timeout makes the 300-second sleeps outlast the call.
  args.timeout = 1;
  EXPECT_EQ(run_shell(args), "status: error\nerror: command timed out after 1s\ncommand: " + command + "\n");

  // The shell's pid doubles as its process group id in live_members, since the group is expected
  // to be led by the shell.
  const int shell_pid = std::stoi(read_file(root_.path() / "shell.pid"));
  const int child_pid = std::stoi(read_file(root_.path() / "child.pid"));
  // SIGKILL is delivered at once, but a process takes a moment to be torn down: bounded wait.
  for (int i = 0; i < 100 && (running(child_pid) || !live_members(shell_pid).empty()); ++i) {
    // The loop waits at most 100 times 50 ms, five seconds, for the child and the group to
    // disappear.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool child_left = running(child_pid);
  const std::vector<int> left = live_members(shell_pid);
  // Leftover processes are killed before the checks so a failure does not leave sleeps running
  // after the test.
  if (child_left) ::kill(child_pid, SIGKILL);
  for (int pid : left) ::kill(pid, SIGKILL);
  EXPECT_FALSE(child_left) << "the background child survived the timeout";
  EXPECT_TRUE(left.empty()) << "still running in the shell's group: " << ::testing::PrintToString(left);

  const json entry = audit().back();
  EXPECT_EQ(entry["status"], "error");
  // The timed-out call audits only the command, because no cwd was passed, with the detail timeout
  // 1s.
  EXPECT_EQ(entry["args"], json({{"command", command}}));
  EXPECT_EQ(entry["detail"], "timeout 1s");
}

TEST_F(RunShellTest, DeclarationIsAPlainDestructiveToolWithTheSpecifiedParameters) {
  // run_shell is the only declaration, and it is neither slow nor read-only but destructive.
  const auto decls = shell_tool_decls();
  ASSERT_EQ(decls.size(), 1u);
  const mcp::ToolDecl& decl = decls.front();
  EXPECT_EQ(decl.name, "run_shell");
  EXPECT_FALSE(decl.slow);
  EXPECT_FALSE(decl.annotations.read_only);
  EXPECT_TRUE(decl.annotations.destructive);
  std::vector<std::string> names;
  for (const auto& p : decl.params) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"command", "cwd", "timeout", "execute", "force"}));
  // command has no default and so must be supplied. timeout defaults to 120 seconds and execute to
  // false, which makes an omitted execute a dry run.
  EXPECT_FALSE(decl.params[0].default_value.has_value());
  EXPECT_EQ(*decl.params[2].default_value, json(120));
  EXPECT_EQ(*decl.params[3].default_value, json(false));
  // the adapter passes the arguments through: a dry run by default
  const std::string text = decl.call(mcp::ToolArgs(json{{"command", "echo hi"}, {"cwd", nullptr}, {"timeout", 120},
                                                        {"execute", false}, {"force", false}}));
  // The adapter turns the JSON arguments, including a null cwd, into a call whose default is a dry
  // run.
  EXPECT_THAT(text, HasSubstr("dry_run: true"));
}

}  // namespace
}  // namespace ondrel::tools
