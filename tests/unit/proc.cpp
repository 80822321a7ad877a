/*
 * Tests for the process helpers: synchronous `run`, the `display` command line, `spawn_detached`,
 * `pid_alive`/`kill_pid`, `port_listening`, the interpreter paths and the Windows command
 * builders. Most `run` tests go through `sh`, which wraps a script in `/bin/sh -c`, and check
 * either fields of `RunResult` or its `to_json()` shape. The `to_json()` shape depends on the
 * case: a dry run, a finished program, a start failure and a timeout each carry different keys.
 * Tests that wait on other processes poll with `eventually` rather than sleeping a fixed time.
 */
#include "core/proc.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform_tree.h"

namespace ondrel::core::proc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ondrel::testing::TempTree;
using ondrel::testing::read_file;
using ondrel::testing::write_file;

// The shell gives tests redirection, `$$` and background jobs. The result's command reads `/bin/sh
// -c "<script>"` because `display` quotes the script whenever it contains a blank.
RunResult sh(const std::string& script, RunOptions options = {}) {
  return run({"/bin/sh", "-c", script}, options);
}

// Polls cond every 20 ms for at most `limit`; for waiting on other processes, not for timing.
template <typename Cond>
bool eventually(Cond cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The deadline is taken from the steady clock, so a change of the wall clock cannot shorten or
  // stretch the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition that turns true during the final sleep still
  // counts as met.
  return cond();
}

// Only newline characters are counted, so a trailing line without a newline is not included. The
// log checks only compare counts taken the same way.
std::size_t count_lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Only a space triggers quoting, and quotes inside an argument are left as they are. An empty
// argument is not quoted: joining "" and "x" with one separator gives " x".
TEST(Display, QuotesOnlyArgumentsWithBlanks) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"git", "clone", "C:\\My Repos\\x"}, "git clone \"C:\\My Repos\\x\""},
      {{}, ""},
      {{"a\tb", "say \"hi\" now"}, "a\tb \"say \"hi\" now\""},  // tabs do not count, nothing is escaped
      {{"", "x"}, " x"},
  };
  for (const auto& c : cases) EXPECT_EQ(display(c.argv), c.line);
}

// With `execute` false, nothing is started and nothing is written to stderr. The marker file would
// exist if the shell had run.
TEST(Run, DryRunStartsNothingAndLogsNothing) {
  TempTree tmp;
  const fs::path marker = tmp / "started";
  RunOptions options;
  options.execute = false;
  options.cwd = tmp.path();
  ::testing::internal::CaptureStderr();
  const RunResult result = sh("touch " + marker.string(), options);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged, "");
  EXPECT_FALSE(fs::exists(marker));
  // A dry-run result carries `executed`, `command` and `cwd` only, with no `returncode`, `success`
  // or `output`.
  const json expected = {{"executed", false}, {"command", "/bin/sh -c \"touch " + marker.string() + "\""},
                         {"cwd", tmp.path().string()}};
  EXPECT_EQ(result.to_json(), expected);

  // Without a working directory the `cwd` key is still present, but null.
  options.cwd.reset();
  EXPECT_TRUE(sh("true", options).to_json()["cwd"].is_null());
}

// stderr is written first, yet the output is "to-out\nto-err": stdout comes before stderr, and the
// final newline is stripped. Exit code 3 gives `success` false.
TEST(Run, FinishedProgramGivesCodeAndOutput) {
  const RunResult result = sh("echo to-err >&2; echo to-out; exit 3");
  const json expected = {{"executed", true}, {"command", "/bin/sh -c \"echo to-err >&2; echo to-out; exit 3\""},
                         {"returncode", 3}, {"success", false}, {"output", "to-out\nto-err"}};
  EXPECT_EQ(result.to_json(), expected);
  EXPECT_TRUE(sh("exit 0").success);
}

TEST(Run, KilledProgramHasNegativeSignalAsCode) {
  // The shell kills itself with signal 9. A signal death is reported as the negated signal number,
  // here -9, never as a positive exit code.
  const RunResult result = sh("kill -9 $$");
  ASSERT_TRUE(result.returncode);
  EXPECT_EQ(*result.returncode, -9);
  EXPECT_FALSE(result.success);
}

// A program missing from PATH is a result, not an exception. It has `success` false, an error
// naming the program and the system message, and no `returncode` key.
TEST(Run, MissingProgramOrDirectoryIsAResultWithoutCode) {
  const RunResult missing = run({"ondrel-no-such-program-xyz", "--version"});
  const json shape = missing.to_json();
  EXPECT_EQ(shape["executed"], true);
  EXPECT_EQ(shape["success"], false);
  EXPECT_THAT(shape["error"].get<std::string>(), HasSubstr("No such file or directory"));
  EXPECT_THAT(shape["error"].get<std::string>(), HasSubstr("ondrel-no-such-program-xyz"));
  EXPECT_FALSE(shape.contains("returncode"));
  // Besides their presence, the keys must appear in exactly this order.
  EXPECT_EQ(std::vector<std::string>({"executed", "command", "success", "error"}),
            [&] { std::vector<std::string> k; for (auto& [key, v] : shape.items()) k.push_back(key); return k; }());

  TempTree tmp;
  RunOptions options;
  options.cwd = tmp / "absent";
  const RunResult no_dir = run({"/bin/true"}, options);
  EXPECT_FALSE(no_dir.returncode);
  ASSERT_TRUE(no_dir.error);
  EXPECT_THAT(*no_dir.error, HasSubstr((tmp / "absent").string()));
}

TEST(Run, ProgramWithoutExecutePermissionThrows) {
  TempTree tmp;
  write_file(tmp / "script.sh", "#!/bin/sh\necho hi\n", false);
  EXPECT_THROW(run({(tmp / "script.sh").string()}), std::system_error);
}

TEST(Run, TimeoutKillsTheChildAndReturnsNoOutput) {
  TempTree tmp;
  RunOptions options;
  options.timeout = 1;
  // `exec` replaces the shell with `sleep`, so the pid written to the file is the very process the
  // timeout must kill.
  const RunResult result = sh("echo started; echo $$ > " + (tmp / "pid").string() + "; exec sleep 10", options);
  const json shape = result.to_json();
  EXPECT_EQ(shape["executed"], true);
  EXPECT_EQ(shape["success"], false);
  EXPECT_EQ(shape["error"], "timed out after 1s");
  // Even though "started" was printed before the timeout, a timed-out result carries no output at
  // all.
  EXPECT_FALSE(shape.contains("output"));
  const int pid = std::stoi(read_file(tmp / "pid"));
  // The written pid being gone shows that the child was killed, not merely abandoned.
  EXPECT_FALSE(pid_alive(pid));
}

// The background `sleep 30` inherits the output pipes and keeps them open. If `run` waited for
// end-of-file on them, it would run into the 20 s limit. The test requires `run` to finish when
// the shell itself exits.
TEST(Run, BackgroundGrandchildHoldingThePipesDoesNotTurnAnEndIntoATimeout) {
  RunOptions options;
  options.timeout = 20;
  const RunResult result = sh("sleep 30 & echo done", options);
  ASSERT_TRUE(result.returncode) << result.error.value_or("");
  EXPECT_EQ(*result.returncode, 0);
  EXPECT_EQ(result.output, "done");
}

TEST(Run, KeepsTheLastFourThousandCharactersOfStrippedOutput) {
  TempTree tmp;
  std::string text;
  // Every third character (i divisible by 3) is a two-byte Cyrillic letter, so 10000 characters
  // take more than 10000 bytes.
  for (int i = 0; i < 10000; ++i) text += (i % 3 == 0) ? "ж" : std::string(1, static_cast<char>('a' + i % 26));
  // The leading "\n \t" and trailing "  \r\n" are stripped before the tail is taken.
  write_file(tmp / "big.txt", "\n \t" + text + "  \r\n");
  const RunResult result = run({"cat", (tmp / "big.txt").string()});
  // Characters, not bytes: the expected tail is built code point by code point.
  std::string expected;
  // Indices 6000..9999 are the last 4000 characters. A byte-based cut would start inside the text
  // at a different point and could split a two-byte letter.
  for (int i = 6000; i < 10000; ++i) expected += (i % 3 == 0) ? "ж" : std::string(1, static_cast<char>('a' + i % 26));
  EXPECT_EQ(result.output, expected);
}

TEST(Run, OutputIsDecodedLeniently) {
  TempTree tmp;
  write_file(tmp / "bad.bin", "ok \xff\xfe end\r\nnext\rlast\r\n");
  const RunResult result = run({"cat", (tmp / "bad.bin").string()});
  // Each of the two invalid bytes becomes one three-byte replacement sequence. Both "\r\n" and a
  // lone "\r" become "\n", and the final line end is stripped.
  EXPECT_EQ(result.output, "ok \xEF\xBF\xBD\xEF\xBF\xBD end\nnext\nlast");
}

// The output is 1,000,000 'o' to stdout, 1,000,000 'e' to stderr, then 1,000,000 'o' to stdout. If
// `run` read one pipe to its end before the other, the child would block on the full pipe that
// nobody reads.
TEST(Run, BothPipesAreDrainedWithoutDeadlock) {
  // Each stream alone is far larger than a pipe buffer.
  const RunResult result = sh("head -c 1000000 /dev/zero | tr '\\0' o; head -c 1000000 /dev/zero | tr '\\0' e >&2; "
                              "head -c 1000000 /dev/zero | tr '\\0' o");
  ASSERT_TRUE(result.returncode);
  EXPECT_EQ(*result.returncode, 0);
  // stderr is placed after stdout and only the last 4000 characters are kept, so the tail is 4000
  // 'e' and none of the 2,000,000 'o'.
  EXPECT_EQ(result.output, std::string(4000, 'e'));
}

TEST(Run, EnvironmentIsExactWhenGivenAndExtendedWithAdditions) {
  RunOptions exact;
  // `env` replaces the whole environment, so only the two given variables reach the child.
  exact.env = Env{{"PATH", "/usr/bin:/bin"}, {"ONLY_ME", "1"}};
  EXPECT_EQ(run({"env"}, exact).output, "ONLY_ME=1\nPATH=/usr/bin:/bin");

  ::setenv("ONDREL_TEST_INHERITED", "yes", 1);
  RunOptions added;
  // `env_extra` adds to the inherited environment instead of replacing it, and a value with blanks
  // passes through unchanged.
  added.env_extra = {{"ONDREL_TEST_ADDED", "v a l"}};
  const std::string out = run({"env"}, added).output;
  EXPECT_THAT(out, HasSubstr("ONDREL_TEST_INHERITED=yes"));
  EXPECT_THAT(out, HasSubstr("ONDREL_TEST_ADDED=v a l"));
}

TEST(Run, WorkingDirectoryAndClosedStandardInput) {
  TempTree tmp;
  RunOptions options;
  options.cwd = tmp.path();
  options.timeout = 20;
  // `pwd` prints the configured working directory; the stripped output equals the temporary root.
  EXPECT_EQ(run({"pwd"}, options).output, tmp.path().string());
  // stdin is empty: cat ends at once instead of waiting for our input.
  const RunResult cat = run({"cat"}, options);
  // The 20 s limit makes a `cat` waiting on our stdin fail here, instead of hanging the test.
  ASSERT_TRUE(cat.returncode) << cat.error.value_or("");
  EXPECT_EQ(cat.output, "");
}

TEST(Run, OurDescriptorsDoNotLeakIntoTheChild) {
  // A socket without close-on-exec, at a number no child opens by itself.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // `dup2` does not copy close-on-exec to the new descriptor, so fd 117 is inheritable unless
  // `run` closes it itself.
  const int fd = ::dup2(sock, 117);
  ::close(sock);
  ASSERT_EQ(fd, 117);
  // `ls` lists its own descriptors. 0, 1 and 2 must be present and 117 absent, so `run` closes
  // inherited descriptors beyond the standard three.
  const RunResult result = sh("ls /proc/self/fd");
  ::close(fd);
  EXPECT_THAT(result.output, HasSubstr("0\n1\n2"));
  EXPECT_THAT(result.output, Not(HasSubstr("117")));
}

// The program loops 600 times with 0.05 s sleeps, about 30 s, so it is still running and logging
// during every check below.
TEST(SpawnDetached, ChildOutlivesItsParentAndKeepsWritingItsLog) {
  TempTree tmp;
  const fs::path log = tmp / "logs" / "server.out.log";
  write_file(log, "earlier line\n");
  const fs::path pid_file = tmp / "pid";

  // The "system" that starts the server is a child process of this test that exits right away.
  const pid_t parent = ::fork();
  // The fork gives the spawned program a parent that exits at once. The program must survive that
  // parent.
  ASSERT_GE(parent, 0);
  // In the forked copy, any exception becomes exit status 1. `_exit` skips the test framework's
  // exit handlers and destructors in this copy.
  if (parent == 0) {
    int status = 0;
    try {
      const int pid = spawn_detached(
          {"/bin/sh", "-c", "i=0; while [ $i -lt 600 ]; do echo \"tick $i $PWD $MARK\"; i=$((i+1)); sleep 0.05; done"},
          log, SpawnOptions{tmp.path(), std::nullopt, {{"MARK", "m"}}});
      write_file(pid_file, std::to_string(pid));
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  // Exit status 0 means `spawn_detached` returned without throwing and the pid file was written.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const int pid = std::stoi(read_file(pid_file));
  EXPECT_TRUE(pid_alive(pid));
  // A session id equal to the pid means the program leads a new session, detached from the test's
  // terminal and group.
  EXPECT_EQ(::getsid(pid), pid);  // a session of its own
  const std::size_t lines_then = count_lines(read_file(log));
  // More than two new lines appear after the spawning parent has exited, so the log keeps growing
  // on its own.
  EXPECT_TRUE(eventually([&] { return count_lines(read_file(log)) > lines_then + 2; }));
  const std::string content = read_file(log);
  // The log is appended to, not truncated. The first tick shows `$PWD` as the given directory and
  // `MARK` from the extra environment.
  EXPECT_TRUE(content.starts_with("earlier line\ntick 0 " + tmp.path().string() + " m\n")) << content;

  EXPECT_TRUE(kill_pid(pid));
  EXPECT_TRUE(eventually([&] { return !pid_alive(pid); }));
  EXPECT_FALSE(kill_pid(pid));
}

TEST(SpawnDetached, LeavesNoChildOfOursBehind) {
  TempTree tmp;
  // The log's missing parent directories ("new/dir") are created by `spawn_detached`.
  const int pid = spawn_detached({"/bin/sh", "-c", "echo quick"}, tmp / "new" / "dir" / "quick.log");
  EXPECT_TRUE(eventually([&] { return read_file(tmp / "new" / "dir" / "quick.log") == "quick\n"; }));
  // Neither the program nor the helper that started it is our child: nothing to reap, no zombie.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  // ECHILD means the pid is not a child of this process at all, so the test never has to reap it.
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(eventually([&] { return !pid_alive(pid); }));
}

// Start failures are reported to the caller as exceptions: a missing program and a missing
// directory as `std::system_error`.
TEST(SpawnDetached, StartFailuresThrow) {
  TempTree tmp;
  EXPECT_THROW(spawn_detached({"ondrel-no-such-program-xyz"}, tmp / "x.log"), std::system_error);
  EXPECT_THROW(spawn_detached({"/bin/true"}, tmp / "x.log", SpawnOptions{tmp / "absent", std::nullopt, {}}),
               std::system_error);
  write_file(tmp / "file", "");
  // A log path whose parent is a regular file cannot be created; any `std::exception` is accepted
  // here.
  EXPECT_THROW(spawn_detached({"/bin/true"}, tmp / "file" / "x.log"), std::exception);
}

// In kill(2), 0 and -1 address groups of processes, so both helpers must answer false for them.
// The test's own pid must count as alive.
TEST(PidAlive, NonPositiveIdsAreNeverAlive) {
  EXPECT_FALSE(pid_alive(0));
  EXPECT_FALSE(pid_alive(-1));
  EXPECT_FALSE(kill_pid(0));
  EXPECT_FALSE(kill_pid(-1));
  EXPECT_TRUE(pid_alive(static_cast<int>(::getpid())));
}

TEST(PidAlive, EndedProcessIsNotAliveAndCannotBeKilled) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // The child has exited but has not been reaped, so it lingers as a zombie. `kill(pid, 0)` still
  // succeeds on a zombie, yet `pid_alive` must report it as gone.
  EXPECT_TRUE(eventually([&] { return !pid_alive(child); }));  // ended, not yet reaped
  EXPECT_FALSE(kill_pid(child));
  ::waitpid(child, nullptr, 0);
  // After `waitpid` reaps it, the pid stays not alive.
  EXPECT_FALSE(pid_alive(child));
}

TEST(PortListening, TrueOnlyWhileSomethingListens) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the kernel choose a free port; `getsockname` then reads the chosen number.
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t len = sizeof address;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &len);
  const int port = ntohs(address.sin_port);

  EXPECT_TRUE(port_listening(port));
  // The host may be given by name; "localhost" resolves to the loopback address the socket is
  // bound to.
  EXPECT_TRUE(port_listening(port, "localhost"));
  ::close(server);
  // After close, nothing listens, so the same port reports false.
  EXPECT_FALSE(port_listening(port));
  EXPECT_FALSE(port_listening(0));
  // The `.invalid` domain never resolves, so a name lookup failure yields false rather than an
  // exception.
  EXPECT_FALSE(port_listening(port, "no-such-host.invalid"));
}

// The interpreter path inside `.venv` depends on the OS name: `bin/python` for "linux",
// `Scripts/python.exe` for "windows". Without an OS name, the path matches the linux form here.
TEST(Paths, VenvPythonAndHostPython) {
  EXPECT_EQ(venv_python("/srv/onec", "linux"), fs::path("/srv/onec/.venv/bin/python"));
  EXPECT_EQ(venv_python("/srv/onec", "windows"), fs::path("/srv/onec/.venv/Scripts/python.exe"));
  EXPECT_EQ(venv_python("/srv/onec"), fs::path("/srv/onec/.venv/bin/python"));
  // `host_python` must equal the resolved path of the running executable.
  EXPECT_EQ(host_python(), fs::read_symlink("/proc/self/exe").string());
}

TEST(WindowsCommands, TasklistAndTaskkill) {
  EXPECT_EQ(tasklist_argv(4242), (std::vector<std::string>{"tasklist", "/FI", "PID eq 4242", "/NH"}));
  EXPECT_EQ(taskkill_argv(4242), (std::vector<std::string>{"taskkill", "/PID", "4242", "/T", "/F"}));
  // A tasklist row that contains the pid counts as a match; the "INFO:" line printed when nothing
  // matches does not.
  EXPECT_TRUE(tasklist_shows_pid("python.exe                    4242 Console    1     10,000 K", 4242));
  EXPECT_FALSE(tasklist_shows_pid("INFO: No tasks are running which match the specified criteria.", 4242));
  EXPECT_EQ(DETACHED_CREATION_FLAGS, 0x208UL);
}

}  // namespace
}  // namespace ondrel::core::proc
