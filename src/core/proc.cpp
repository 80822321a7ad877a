/*
 * Runs external programs for the rest of the core. run starts a program with stdin on the null
 * device, captures its stdout and stderr, applies a timeout and returns a RunResult;
 * spawn_detached starts a long-lived program that writes to a log file and returns its process id.
 * On POSIX, make_plan prepares argv, the environment and the PATH candidates before fork so that
 * the child only makes async-signal-safe calls. A close-on-exec report pipe carries start failures
 * back to the parent, and capture polls both output pipes plus a pidfd until the child exits and
 * the pipes drain. On Windows, the same contract is built on CreateProcessW, a quoted command
 * line, an environment block and one reader thread per pipe.
 */
#include "core/proc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "util/logging.h"
#include "util/text_decode.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The process's own environment array, read when no env is given.
extern char** environ;
#endif

namespace ondrel::core::proc {

namespace {

// Uses the same names as platform's current_os: "windows" or "linux".
std::string current_os_name() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

// Wraps a path or program name in single quotes for error messages, without any escaping.
std::string quote_path(const std::string& value) { return "'" + value + "'"; }

// The child's environment: `env` (or ours), then the additions on top.
Env effective_env(const std::optional<Env>& env, const Env& extra) {
  // A given env replaces the inherited environment entirely, and extra then overrides or adds
  // keys. With env absent and extra {LANG: C}, the child gets our environment with LANG set to C.
  Env result;
  if (env) {
    result = *env;
  } else {
#ifdef _WIN32
    // Filled in by the Windows branch from GetEnvironmentStringsW when needed.
#else
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view item(*entry);
      const auto eq = item.find('=');
      // Entries without '=' are skipped, and for repeated names emplace keeps the first one.
      if (eq == std::string_view::npos) continue;
      result.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
#endif
  }
  for (const auto& [key, value] : extra) result[key] = value;
  return result;
}

}  // namespace

// Produces one of three shapes. A dry run shows the cwd. An executed run with no return code,
// which is a start failure or a timeout, shows the error. A finished run shows the return code,
// success and the output.
json RunResult::to_json() const {
  json out = json::object();
  out["executed"] = executed;
  out["command"] = command;
  if (!executed) {
    out["cwd"] = cwd ? json(*cwd) : json(nullptr);
  } else if (!returncode) {
    out["success"] = false;
    out["error"] = error.value_or("");
  } else {
    out["returncode"] = *returncode;
    out["success"] = success;
    out["output"] = output;
  }
  return out;
}

// Meant for logs and results only. Arguments containing a space are wrapped in double quotes and
// nothing is escaped, so quotes inside an argument stay as they are.
std::string display(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line += ' ';
    if (argv[i].find(' ') != std::string::npos) {
      line += '"' + argv[i] + '"';
    } else {
      line += argv[i];
    }
  }
  return line;
}

fs::path venv_python(const fs::path& server_dir, const std::string& os_name) {
  if (os_name == "windows") return server_dir / ".venv" / "Scripts" / "python.exe";
  return server_dir / ".venv" / "bin" / "python";
}

fs::path venv_python(const fs::path& server_dir) { return venv_python(server_dir, current_os_name()); }

std::vector<std::string> tasklist_argv(int pid) {
  return {"tasklist", "/FI", "PID eq " + std::to_string(pid), "/NH"};
}

// /T extends the kill to the processes the target started, and /F forces it.
std::vector<std::string> taskkill_argv(int pid) {
  return {"taskkill", "/PID", std::to_string(pid), "/T", "/F"};
}

// A plain substring test: any occurrence of the id's digits in the output counts.
bool tasklist_shows_pid(const std::string& output, int pid) {
  return output.find(std::to_string(pid)) != std::string::npos;
}

namespace {

// Decoded, joined and trimmed output of a finished program: its last `limit` characters.
std::string finish_output(const std::string& out, const std::string& err, std::size_t limit) {
  // stdout comes first and stderr second, each decoded as UTF-8 with replacement, so their lines
  // are not interleaved in time. The joined text then has its newlines normalised, is trimmed and
  // is cut to its last limit code points.
  std::string text = util::decode_lossy(out, util::Encoding::utf8) + util::decode_lossy(err, util::Encoding::utf8);
  text = util::trim(util::normalize_newlines(text));
  return util::last_code_points(text, limit);
}

// Drops the front of a growing capture once it holds twice the limit, keeping the last `limit`
// bytes; the halving keeps the cost of the erase linear in what was read.
void keep_tail(std::string& sink, std::size_t limit) {
  // With limit 100 the buffer grows to 201 bytes and then drops back to its last 100. A limit of 0
  // keeps everything.
  if (limit != 0 && sink.size() > 2 * limit) sink.erase(0, sink.size() - limit);
}

// Marks the run as executed but unsuccessful and leaves the return code empty, which is how
// to_json tells start failures and timeouts apart from finished runs.
RunResult failed(const std::string& command, std::string message) {
  RunResult result;
  result.executed = true;
  result.command = command;
  result.success = false;
  result.error = std::move(message);
  return result;
}

RunResult timeout_result(const std::string& command, int timeout) {
  RunResult result = failed(command, "timed out after " + std::to_string(timeout) + "s");
  result.timed_out = true;
  return result;
}

// Success means exit code 0 only, so a negative code from a signal is a failure. The raw out and
// err bytes are kept alongside the decoded output.
RunResult finished(const std::string& command, int returncode, const std::string& out, const std::string& err,
                   std::size_t output_limit) {
  RunResult result;
  result.executed = true;
  result.command = command;
  result.returncode = returncode;
  result.success = returncode == 0;
  result.output = finish_output(out, err, output_limit);
  result.out = out;
  result.err = err;
  return result;
}

}  // namespace

#ifndef _WIN32

namespace {

using Clock = std::chrono::steady_clock;

// After the direct child has exited, how long we keep draining pipes that a process it started
// may still hold open; without this a background grandchild would turn a finished run into a
// timeout.
constexpr auto DRAIN_AFTER_EXIT = std::chrono::milliseconds(1000);

// Where a child reports why it could not start, through a close-on-exec pipe.
enum Stage : int { STAGE_SETUP = 1, STAGE_CHDIR = 2, STAGE_EXEC = 3, STAGE_FORK = 4, STAGE_PID = 5 };
// A fixed-size record sent with one write. It is far below PIPE_BUF, so each record arrives whole
// and never mixed with another writer's record.
struct ChildReport {
  int stage;
  int value;  // errno, or the started process id for STAGE_PID
};

// Owns one descriptor and closes it on destruction or reset. It is move-only, and -1 means it
// holds none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor it holds before taking the new one; reset() with no argument just
  // closes.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Both ends are close-on-exec. The child's dup2 copies on 1 and 2 lose that flag and stay open in
// the program. The report end closes at a successful exec, which is how the parent learns that
// exec worked.
std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

// Opened read-write and close-on-exec; it becomes the child's stdin through dup2.
Fd open_devnull() {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, "open /dev/null");
  return Fd(fd);
}

// Everything the child needs, prepared before fork: after fork only async-signal-safe calls.
struct ExecPlan {
  // Filled by program_candidates: the name itself when it holds '/', otherwise one path per PATH
  // entry.
  std::vector<std::string> candidates;  // program paths to try, in PATH order
  std::vector<std::string> args;
  std::vector<std::string> env_entries;
  std::string cwd;
  bool own_group = false;  // the child leads a new process group
  // Both pointer arrays point into args and env_entries. They are filled by seal() once those
  // vectors are final, because any later change to the strings or vectors would leave these
  // pointers dangling.
  std::vector<char*> argv_ptrs;
  std::vector<char*> envp_ptrs;

  // Must run after args and env_entries are complete and before fork. Each array ends with the
  // null entry that execve requires.
  void seal() {
    for (auto& a : args) argv_ptrs.push_back(a.data());
    argv_ptrs.push_back(nullptr);
    for (auto& e : env_entries) envp_ptrs.push_back(e.data());
    envp_ptrs.push_back(nullptr);
  }
};

// Program candidates as the system's lookup does it: a name holding "/" is used as it is,
// anything else is tried in each PATH directory (the child's PATH when its environment is given).
std::vector<std::string> program_candidates(const std::string& program, const Env& env) {
  if (program.find('/') != std::string::npos) return {program};
  // /bin:/usr/bin is used only when the child's environment has no PATH.
  std::string path = "/bin:/usr/bin";
  if (auto it = env.find("PATH"); it != env.end()) path = it->second;
  std::vector<std::string> result;
  std::size_t start = 0;
  while (true) {
    const auto colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty PATH element stands for the current directory, so the bare name is tried there.
    // PATH "/a::/b" for "x" gives "/a/x", "x", "/b/x".
    result.push_back(dir.empty() ? program : dir + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return result;
}

ExecPlan make_plan(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd,
                   const std::optional<Env>& env, const Env& extra) {
  // Throws before any pipe, file or process is created.
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  ExecPlan plan;
  const Env child_env = effective_env(env, extra);
  // The PATH that finds the program is the child's own (ours when its environment is inherited).
  plan.candidates = program_candidates(argv[0], child_env);
  plan.args = argv;
  for (const auto& [key, value] : child_env) plan.env_entries.push_back(key + "=" + value);
  // An empty cwd tells exec_child to skip chdir, so the child keeps our working directory.
  if (cwd) plan.cwd = cwd->string();
  plan.seal();
  return plan;
}

// Best effort: when this write fails, the child can only exit, and the parent then reads no
// report.
void report(int fd, int stage, int value) {
  const ChildReport message{stage, value};
  [[maybe_unused]] auto written = ::write(fd, &message, sizeof message);
}

// In the child: standard streams, signals, working directory, other descriptors, then exec.
// Reports the failing stage and errno on report_fd and exits 127.
[[noreturn]] void exec_child(const ExecPlan& plan, int in_fd, int out_fd, int err_fd, int report_fd) {
  // Each dup2 onto descriptors 0, 1 and 2 produces copies without close-on-exec, so the program
  // inherits them.
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
    report(report_fd, STAGE_SETUP, errno);
    ::_exit(127);
  }
  // Signal state a server may have changed must not reach the program.
  sigset_t none;
  // The empty mask unblocks every signal. SIGPIPE and SIGXFSZ go back to their default action.
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);
  // With own_group the child leads a new process group. capture relies on that when it kills -pid
  // on timeout.
  if (plan.own_group && ::setpgid(0, 0) != 0) {
    report(report_fd, STAGE_SETUP, errno);
    ::_exit(127);
  }
  // chdir runs after the group setup, and a failure here is reported as STAGE_CHDIR so the parent
  // can name the directory.
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) {
    report(report_fd, STAGE_CHDIR, errno);
    ::_exit(127);
  }
  // No descriptor of ours (listening sockets, stores, logs) leaks into the program.
  if (report_fd > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(report_fd - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0U, 0U);
  // The close_range calls leave 0–2 and report_fd open, and report_fd closes itself at exec. Here
  // ENOENT is reported when every candidate was missing or lay under a non-directory. An EACCES
  // from any candidate takes its place, and any other error stops the search at once.
  int exec_error = ENOENT;
  for (const auto& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.argv_ptrs.data(), plan.envp_ptrs.data());
    if (errno == EACCES) {
      exec_error = EACCES;  // remember, but a later directory may still hold a usable one
    } else if (errno != ENOENT && errno != ENOTDIR) {
      exec_error = errno;
      break;
    }
  }
  // Reached only when every candidate failed, because a successful execve never returns.
  report(report_fd, STAGE_EXEC, exec_error);
  ::_exit(127);
}

// Reads every report until the pipe closes (the child exec'd or ended).
std::vector<ChildReport> read_reports(int fd) {
  // Blocks until every writer has closed its end. In run that is the child at exec or exit; in
  // spawn_detached it is both the middle child and the program. A short read ends the loop.
  std::vector<ChildReport> reports;
  ChildReport message{};
  while (true) {
    const auto n = ::read(fd, &message, sizeof message);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof message)) break;
    reports.push_back(message);
  }
  return reports;
}

// Retries while a signal interrupts the wait; any other failure leaves the status at 0.
int wait_exit_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A death by signal becomes a negative number, so a child killed by SIGKILL gives -9.
int returncode_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Names the directory for a chdir failure and the program otherwise. For a missing program,
// glibc's strerror gives "No such file or directory: 'prog'".
std::string start_error_text(const ChildReport& failure, const ExecPlan& plan) {
  const std::string what = failure.stage == STAGE_CHDIR ? plan.cwd : plan.args.front();
  return std::string(std::strerror(failure.value)) + ": " + quote_path(what);
}

// A pidfd becomes readable when the process exits, which lets poll wake at once. When the system
// call is missing or fails, an invalid Fd is returned and capture checks for exit in 50 ms slices.
Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0U);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return Fd(static_cast<int>(fd));
  }
#endif
  (void)pid;
  return Fd();
}

// out and err hold the raw bytes, possibly tail-trimmed. status is the raw waitpid status and
// means something only when timed_out is false.
struct Capture {
  std::string out;
  std::string err;
  bool timed_out = false;
  int status = 0;
};

// Reads both pipes until they close and the child has exited, or the deadline passes (then the
// child, or with kill_group its whole process group, is killed). Never blocks on one pipe while
// the other fills up; with a capture_limit each stream keeps only its last bytes.
Capture capture(pid_t pid, Fd out_fd, Fd err_fd, Clock::time_point deadline, bool kill_group,
                std::size_t capture_limit) {
  Capture result;
  Fd pidfd = open_pidfd(pid);
  bool exited = false;
  Clock::time_point drain_until{};
  // One 64 KiB buffer serves both pipes, so each wake reads at most that much from each pipe.
  char buffer[65536];

  while (true) {
    // The normal end: the child has exited and both pipes have reached end of file.
    if (exited && !out_fd.valid() && !err_fd.valid()) break;
    const auto now = Clock::now();
    // The drain window is over. Pipes still held open by other processes are abandoned, and their
    // Fd destructors close them.
    if (exited && now >= drain_until) break;
    // The deadline applies only before exit; after exit, only the drain window limits the loop.
    if (!exited && now >= deadline) {
      // The child leads its group and is not reaped yet, so the group id cannot be reused.
      ::kill(kill_group ? -pid : pid, SIGKILL);
      // Reaps the killed child. The bytes captured so far remain in result, but run reports only
      // the timeout.
      wait_exit_status(pid);
      result.timed_out = true;
      return result;
    }
    const auto wait_until = exited ? drain_until : deadline;
    // The extra millisecond rounds up so that poll does not wake just before the limit and spin.
    // With 0.4 ms left, the wait is 1 ms.
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait_until - now).count() + 1;
    // Without a pidfd, exit is noticed only by the waitpid below, so each poll sleeps at most 50
    // ms.
    if (!exited && !pidfd.valid()) wait_ms = std::min<long long>(wait_ms, 50);

    pollfd fds[3];
    nfds_t count = 0;
    int out_index = -1, err_index = -1, pid_index = -1;
    if (out_fd.valid()) { out_index = static_cast<int>(count); fds[count++] = {out_fd.get(), POLLIN, 0}; }
    if (err_fd.valid()) { err_index = static_cast<int>(count); fds[count++] = {err_fd.get(), POLLIN, 0}; }
    if (!exited && pidfd.valid()) { pid_index = static_cast<int>(count); fds[count++] = {pidfd.get(), POLLIN, 0}; }
    // The clamp keeps the timeout within int range; 1<<30 ms is about 12 days.
    const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
    // An EINTR goes round the loop again, with ready negative so that nothing is read.
    if (ready < 0 && errno != EINTR) throw_errno(errno, "poll");

    auto drain = [&](int index, Fd& fd, std::string& sink) {
      // POLLHUP and POLLERR count as readable, so a closed pipe is read once more, returns 0 and
      // is dropped. EINTR and EAGAIN keep the pipe.
      if (index < 0 || ready <= 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const auto n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
        keep_tail(sink, capture_limit);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_index, out_fd, result.out);
    drain(err_index, err_fd, result.err);

    // Without a pidfd the 50 ms poll slices make this a periodic check.
    if (!exited && (pid_index < 0 || (ready > 0 && fds[pid_index].revents != 0))) {
      int status = 0;
      // WNOHANG makes this only check; a child that has not exited yet leaves exited false.
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        exited = true;
        result.status = status;
        // The drain window starts from the moment the exit is seen, not from the start of the run.
        drain_until = Clock::now() + DRAIN_AFTER_EXIT;
      }
    }
  }
  return result;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  const std::string command = display(argv);
  // A dry run starts and logs nothing. The result carries only the command and cwd, with executed
  // false.
  if (!options.execute) {
    RunResult result;
    result.command = command;
    if (options.cwd) result.cwd = options.cwd->string();
    return result;
  }
  std::error_code ec;
  // Used for the log line only; if the current directory cannot be read, the shown cwd is empty.
  const std::string shown_cwd = options.cwd ? options.cwd->string() : fs::current_path(ec).string();
  if (options.log_command) util::logger("proc")->info("run: {} (cwd={})", command, shown_cwd);

  ExecPlan plan = make_plan(argv, options.cwd, options.env, options.env_extra);
  plan.own_group = options.new_process_group;
  Fd devnull = open_devnull();
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  auto [report_read, report_write] = make_pipe();
  // A negative timeout counts as 0. The deadline is then already past, so the child is killed on
  // the first turn of the capture loop.
  const auto deadline = Clock::now() + std::chrono::seconds(std::max(options.timeout, 0));

  const pid_t pid = ::fork();
  if (pid < 0) throw_errno(errno, "fork");
  // exec_child never returns, so only the parent runs past this line.
  if (pid == 0) exec_child(plan, devnull.get(), out_write.get(), err_write.get(), report_write.get());

  // The parent must drop its copies of the write ends. Otherwise read_reports would block forever,
  // and the output pipes would never reach end of file.
  out_write.reset();
  err_write.reset();
  report_write.reset();
  devnull.reset();
  // Returns when the child has exec'd, which leaves no reports, or has exited after reporting a
  // failure.
  const auto reports = read_reports(report_read.get());
  if (!reports.empty()) {
    wait_exit_status(pid);
    const ChildReport& failure = reports.front();
    // A missing program or missing working directory becomes an ordinary failed result. Any other
    // start failure, such as a permission error or a setup error, throws system_error.
    if (failure.value == ENOENT && (failure.stage == STAGE_EXEC || failure.stage == STAGE_CHDIR)) {
      return failed(command, start_error_text(failure, plan));
    }
    throw_errno(failure.value, "cannot start " + quote_path(argv.front()));
  }

  // The read ends are moved in, so capture closes each one as soon as its pipe ends.
  Capture captured = capture(pid, std::move(out_read), std::move(err_read), deadline, options.new_process_group,
                             options.capture_limit);
  if (captured.timed_out) return timeout_result(command, options.timeout);
  return finished(command, returncode_of(captured.status), captured.out, captured.err, options.output_limit);
}

int spawn_detached(const std::vector<std::string>& argv, const fs::path& log_file, const SpawnOptions& options) {
  // The plan is built first, so an empty argv throws before the log directory is created.
  ExecPlan plan = make_plan(argv, options.cwd, options.env, options.env_extra);
  if (log_file.has_parent_path()) fs::create_directories(log_file.parent_path());
  // Append mode keeps earlier runs' output in the log. The 0644 mode applies only when the file is
  // created, and the umask may narrow it.
  Fd log(::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!log.valid()) throw_errno(errno, "cannot open log " + quote_path(log_file.string()));
  Fd devnull = open_devnull();
  auto [report_read, report_write] = make_pipe();
  util::logger("proc")->info("spawn: {} (cwd={}, log={})", display(argv),
                             options.cwd ? options.cwd->string() : std::string("."), log_file.string());

  // Double fork: the program is the grandchild, adopted by init (or a subreaper) at once, so no
  // zombie of it can ever sit in our process; the short-lived middle child is reaped right here.
  const pid_t middle = ::fork();
  if (middle < 0) throw_errno(errno, "fork");
  if (middle == 0) {
    // The program runs in the grandchild. The middle child only forks and reports.
    const pid_t program = ::fork();
    if (program < 0) {
      report(report_write.get(), STAGE_FORK, errno);
      ::_exit(127);
    }
    if (program > 0) {
      // The middle child reports the program's id and exits at once.
      report(report_write.get(), STAGE_PID, program);
      ::_exit(0);
    }
    // setsid gives the program its own session and process group, detached from our controlling
    // terminal and from signals sent to our group.
    if (::setsid() < 0) {
      report(report_write.get(), STAGE_SETUP, errno);
      ::_exit(127);
    }
    // The log receives both stdout and stderr, and stdin is the null device.
    exec_child(plan, devnull.get(), log.get(), log.get(), report_write.get());
  }
  // Dropping our write end means read_reports below ends once the middle child has exited and the
  // program has exec'd or died.
  report_write.reset();
  log.reset();
  devnull.reset();
  wait_exit_status(middle);

  int program_pid = -1;
  // Any report other than the id is a start failure of the program or of the fork. It throws even
  // when an id was already received.
  for (const auto& message : read_reports(report_read.get())) {
    if (message.stage == STAGE_PID) {
      program_pid = message.value;
    } else {
      const std::string what = message.stage == STAGE_CHDIR ? plan.cwd : argv.front();
      throw_errno(message.value, "cannot start " + quote_path(what));
    }
  }
  // Reached when no id arrived, for example when the middle child died before it could report.
  if (program_pid <= 0) throw std::runtime_error("cannot start " + quote_path(argv.front()) + ": no process id");
  return program_pid;
}

namespace {

// A process that has ended but is not yet reaped by its parent still takes signal 0; it is dead.
bool is_zombie(int pid) {
  // The line reads "pid (comm) state ...", so the state is the character two places after the last
  // ')'.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');  // the command name may hold blanks and parentheses
  // A missing or malformed stat file means the process is not treated as a zombie.
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

// Signal 0 only tests existence and permission. EPERM means the process exists but belongs to
// another user, so it counts as alive.
bool pid_alive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return !is_zombie(pid);
  return errno == EPERM;
}

bool kill_pid(int pid) {
  if (!pid_alive(pid)) return false;
  // Sends SIGTERM only and does not wait. The result says whether the signal was delivered, not
  // whether the process ended.
  return ::kill(pid, SIGTERM) == 0;
}

bool port_listening(int port, const std::string& host, std::chrono::duration<double> timeout) {
  if (port <= 0 || port > 65535) return false;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  addrinfo hints{};
  // The lookup asks for IPv4 stream addresses only.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  for (addrinfo* ai = addresses.get(); ai; ai = ai->ai_next) {
    // A non-blocking socket lets the wait below enforce the timeout instead of the system's
    // connect timeout.
    Fd sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!sock.valid()) continue;
    if (::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) continue;
    // One deadline covers every address tried, so later addresses only get the time that is left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{sock.get(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&pfd, 1, static_cast<int>(left));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // SO_ERROR holds the outcome of the non-blocking connect; 0 means it succeeded.
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0) return true;
  }
  return false;
}

// Returns the path of this running executable, or "python" when /proc/self/exe cannot be read.
std::string host_python() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return "python";
  return self.string();
}

#else  // _WIN32

namespace {

// Converts UTF-8 to UTF-16 in two passes: the first measures and the second converts.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Converts UTF-16 back to UTF-8 in the same two-pass way.
std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// One argument quoted as the C runtime parses command lines back into argv.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  // Arguments without a blank, tab, newline, vertical tab or quote go in bare. An empty argument
  // falls through and becomes "" so that it survives the round trip.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t ch : arg) {
    if (ch == L'\\') {
      ++backslashes;
    } else if (ch == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
      backslashes = 0;
    } else {
      line.append(backslashes, L'\\');
      line += ch;
      backslashes = 0;
    }
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The program name is quoted like any other argument. CreateProcessW is given no application name
// and takes the program from this first token.
std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line += L' ';
    append_quoted(line, widen(argv[i]));
  }
  return line;
}

// A Unicode environment block (sorted NAME=value entries, double NUL at the end), or none.
std::optional<std::wstring> environment_block(const std::optional<Env>& env, const Env& extra) {
  // Returning none makes CreateProcessW pass our own environment unchanged.
  if (!env && extra.empty()) return std::nullopt;
  Env merged;
  if (env) {
    merged = *env;
  } else if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      const std::string item = narrow(p);
      // The search starts at position 1, so Windows entries whose names begin with '=' keep the
      // whole name.
      const auto eq = item.find('=', 1);
      if (eq != std::string::npos) merged.emplace(item.substr(0, eq), item.substr(eq + 1));
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [key, value] : extra) merged[key] = value;
  std::wstring out;
  for (const auto& [key, value] : merged) out += widen(key + "=" + value) + L'\0';
  // The extra NUL after the last entry's own NUL ends the block.
  out += L'\0';
  return out;
}

// Returns the system's message for the code with its trailing newline trimmed, or "error N" when
// no message exists.
std::string last_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = buffer ? util::trim(narrow(buffer)) : "error " + std::to_string(code);
  if (buffer) LocalFree(buffer);
  return text;
}

struct PipeReader {
  HANDLE pipe;
  std::string* sink;
  std::size_t limit;
};

// Reads until end of file, an error or a cancellation. ReadFile fails once every write end of the
// pipe is closed.
void read_all(const PipeReader& job) {
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(job.pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    job.sink->append(buffer, n);
    keep_tail(*job.sink, job.limit);
  }
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  const std::string command = display(argv);
  if (!options.execute) {
    RunResult result;
    result.command = command;
    if (options.cwd) result.cwd = options.cwd->string();
    return result;
  }
  std::error_code ec;
  util::logger("proc")->info("run: {} (cwd={})", command,
                             options.cwd ? options.cwd->string() : fs::current_path(ec).string());

  // Inheritable handles are given to the child because CreateProcessW is called with handle
  // inheritance on.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  CreatePipe(&out_read, &out_write, &inherit, 0);
  CreatePipe(&err_read, &err_write, &inherit, 0);
  // Only the write ends and NUL go to the child; the read ends stay ours.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = out_write;
  si.hStdError = err_write;
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line(argv);
  auto env_block = environment_block(options.env, options.env_extra);
  const std::wstring cwd = options.cwd ? options.cwd->wstring() : std::wstring();
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                                          (options.new_process_group ? CREATE_NEW_PROCESS_GROUP : 0),
                                      env_block ? env_block->data() : nullptr,
                                      cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  const DWORD start_error = GetLastError();
  // With our write ends closed, the readers see end of file once the child and any processes
  // holding its handles close theirs.
  CloseHandle(out_write);
  CloseHandle(err_write);
  CloseHandle(nul);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    // A missing program, path or directory becomes a failed result and other errors throw,
    // matching the POSIX run.
    if (start_error == ERROR_FILE_NOT_FOUND || start_error == ERROR_PATH_NOT_FOUND || start_error == ERROR_DIRECTORY) {
      return failed(command, last_error_text(start_error) + ": " + quote_path(argv.front()));
    }
    throw std::system_error(static_cast<int>(start_error), std::system_category(), "cannot start " + quote_path(argv.front()));
  }
  // Anonymous pipes cannot be polled on Windows: one reader thread per pipe.
  std::string out, err;
  // The jobs live in this frame. Both threads are joined before return, which keeps the pointers
  // they hold valid.
  PipeReader jobs[2] = {{out_read, &out, options.capture_limit}, {err_read, &err, options.capture_limit}};
  auto reader = [](void* p) -> DWORD {
    read_all(*static_cast<PipeReader*>(p));
    return 0;
  };
  HANDLE readers[2] = {CreateThread(nullptr, 0, reader, &jobs[0], 0, nullptr),
                       CreateThread(nullptr, 0, reader, &jobs[1], 0, nullptr)};
  // The timeout is converted from seconds to milliseconds. A negative timeout becomes 0, so the
  // wait returns at once.
  const DWORD limit_ms = static_cast<DWORD>(std::max(options.timeout, 0)) * 1000;
  const bool timed_out = WaitForSingleObject(pi.hProcess, limit_ms) == WAIT_TIMEOUT;
  if (timed_out) {
    if (options.new_process_group) {
      try {
        // A nested run with default options. If taskkill cannot be started, the error is ignored
        // and TerminateProcess below still ends the program.
        run(taskkill_argv(static_cast<int>(pi.dwProcessId)));  // the whole tree it started
      } catch (const std::system_error&) {
      }
    }
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  // Processes the program started may hold the pipes open: give the readers a moment, then stop.
  if (WaitForMultipleObjects(2, readers, TRUE, 1000) == WAIT_TIMEOUT) {
    // Aborts each thread's blocking ReadFile so that read_all returns.
    CancelSynchronousIo(readers[0]);
    CancelSynchronousIo(readers[1]);
    WaitForMultipleObjects(2, readers, TRUE, INFINITE);
  }
  DWORD code = 0;
  // After a timeout this is the code set by TerminateProcess, but the timeout result returned
  // below carries no code.
  GetExitCodeProcess(pi.hProcess, &code);
  for (HANDLE h : {readers[0], readers[1], out_read, err_read, pi.hThread, pi.hProcess}) CloseHandle(h);
  if (timed_out) return timeout_result(command, options.timeout);
  return finished(command, static_cast<int>(code), out, err, options.output_limit);
}

int spawn_detached(const std::vector<std::string>& argv, const fs::path& log_file, const SpawnOptions& options) {
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  if (log_file.has_parent_path()) fs::create_directories(log_file.parent_path());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // FILE_APPEND_DATA with OPEN_ALWAYS creates the log or appends to the existing one.
  HANDLE log = CreateFileW(log_file.wstring().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot open log " + quote_path(log_file.string()));
  }
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = log;
  si.hStdError = log;
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line(argv);
  auto env_block = environment_block(options.env, options.env_extra);
  const std::wstring cwd = options.cwd ? options.cwd->wstring() : std::wstring();
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                      DETACHED_CREATION_FLAGS | CREATE_UNICODE_ENVIRONMENT,
                                      env_block ? env_block->data() : nullptr,
                                      cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  const DWORD start_error = GetLastError();
  // Closing our copies leaves the child's inherited ones as the only handles to the log and NUL.
  CloseHandle(log);
  CloseHandle(nul);
  if (!started) throw std::system_error(static_cast<int>(start_error), std::system_category(), "cannot start " + quote_path(argv.front()));
  // The process and thread handles are released at once, so only the id is returned.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}

bool pid_alive(int pid) {
  if (pid <= 0) return false;
  RunOptions options;
  options.timeout = 30;
  // tasklist gets at most 30 seconds to answer.
  const RunResult result = run(tasklist_argv(pid), options);
  // True only when tasklist finished with a return code and its output contains the id's digits.
  return result.returncode && tasklist_shows_pid(result.output, pid);
}

bool kill_pid(int pid) {
  if (!pid_alive(pid)) return false;
  try {
    // taskkill's own exit code is not checked, so the result is true unless starting it threw.
    run(taskkill_argv(pid));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool port_listening(int port, const std::string& host, std::chrono::duration<double> timeout) {
  if (port <= 0 || port > 65535) return false;
  WSADATA wsa;
  // Winsock is started and cleaned up around each call, so the function needs no setup from its
  // callers.
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  bool open = false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
    for (addrinfo* ai = found; ai && !open; ai = ai->ai_next) {
      SOCKET sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
      if (sock == INVALID_SOCKET) continue;
      u_long nonblocking = 1;
      ioctlsocket(sock, FIONBIO, &nonblocking);
      if (connect(sock, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
        open = true;
      } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable, failed_set;
        FD_ZERO(&writable);
        FD_ZERO(&failed_set);
        FD_SET(sock, &writable);
        FD_SET(sock, &failed_set);
        // Here the whole timeout applies to each address in turn rather than being shared.
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
        timeval tv{static_cast<long>(micros / 1000000), static_cast<long>(micros % 1000000)};
        // A socket in the writable set has connected; a refused connection shows up only in the
        // failure set.
        open = select(0, nullptr, &writable, &failed_set, &tv) > 0 && FD_ISSET(sock, &writable);
      }
      closesocket(sock);
    }
    freeaddrinfo(found);
  }
  WSACleanup();
  return open;
}

std::string host_python() {
  wchar_t buffer[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
  // A zero result or one that fills the buffer means the path could not be read whole, so
  // "python.exe" is returned instead.
  if (n == 0 || n >= 32768) return "python.exe";
  return narrow(std::wstring(buffer, n));
}

#endif

}  // namespace ondrel::core::proc
