#include "core/admin_exec.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "util/logging.h"
#include "util/quoted.h"
#include "util/text_decode.h"

#ifdef _WIN32
#include "core/proc.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace ondrel::core {

namespace {

struct Captured {
  std::string out;
  std::string err;
  int returncode = 0;
  bool timed_out = false;
};

#ifndef _WIN32

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

[[noreturn]] void throw_errno(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

int returncode_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// How long pipes still held by something the program left behind are read after it exited.
constexpr auto DRAIN_AFTER_EXIT = std::chrono::milliseconds(500);

// Reads what is ready on fd into sink; closes fd at its end or on a read error.
void drain(const pollfd& polled, Fd& fd, std::string& sink) {
  if (!(polled.revents & (POLLIN | POLLHUP | POLLERR))) return;
  char buffer[65536];
  const auto n = ::read(fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

// Runs argv in a process group of its own, standard input from /dev/null; on the time limit the
// whole group is killed, so nothing the program started outlives it.
Captured launch(const std::vector<std::string>& argv, int timeout) {
  using Clock = std::chrono::steady_clock;
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawn_error = ::posix_spawn(&pid, argv.front().c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) throw_errno(spawn_error, "cannot start " + util::quoted(argv.front()));
  out_write.reset();
  err_write.reset();

  Captured result;
  const auto deadline = Clock::now() + std::chrono::seconds(std::max(timeout, 0));
  bool exited = false;
  Clock::time_point drain_until{};
  while (true) {
    if (exited && ((!out_read.valid() && !err_read.valid()) || Clock::now() >= drain_until)) break;
    if (!exited) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        result.returncode = returncode_of(status);
        drain_until = Clock::now() + DRAIN_AFTER_EXIT;
        continue;
      }
      if (Clock::now() >= deadline) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        result.timed_out = true;
        return result;
      }
    }
    pollfd fds[2];
    nfds_t count = 0;
    int out_index = -1;
    int err_index = -1;
    if (out_read.valid()) {
      out_index = static_cast<int>(count);
      fds[count++] = {out_read.get(), POLLIN, 0};
    }
    if (err_read.valid()) {
      err_index = static_cast<int>(count);
      fds[count++] = {err_read.get(), POLLIN, 0};
    }
    // Short slices: the exit is noticed by waitpid, not by the pipes closing.
    const int ready = ::poll(count ? fds : nullptr, count, 50);
    if (ready < 0 && errno != EINTR) throw_errno(errno, "poll");
    if (ready <= 0) continue;
    if (out_index >= 0) drain(fds[out_index], out_read, result.out);
    if (err_index >= 0) drain(fds[err_index], err_read, result.err);
  }
  return result;
}

#else

// On Windows the process helpers do the launching; their joined output serves as stdout.
Captured launch(const std::vector<std::string>& argv, int timeout) {
  proc::RunOptions options;
  options.timeout = timeout;
  const proc::RunResult run = proc::run(argv, options);
  Captured result;
  if (!run.returncode && run.error && run.error->starts_with("timed out")) {
    result.timed_out = true;
    return result;
  }
  if (!run.returncode) {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), run.error.value_or(""));
  }
  result.returncode = *run.returncode;
  result.out = run.output;
  return result;
}

#endif

}  // namespace

std::string mask_options(std::string_view arg, std::initializer_list<std::string_view> options) {
  std::size_t cut = std::string_view::npos;
  for (const auto option : options) {
    const std::size_t at = arg.find(option);
    if (at != std::string_view::npos && (cut == std::string_view::npos || at + option.size() < cut)) {
      cut = at + option.size();
    }
  }
  if (cut == std::string_view::npos) return std::string(arg);
  return std::string(arg.substr(0, cut)) + "***";
}

std::string display_masked(const std::vector<std::string>& argv, std::string (*mask)(std::string_view)) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line += ' ';
    const std::string shown = mask(argv[i]);
    line += shown.find(' ') != std::string::npos ? '"' + shown + '"' : shown;
  }
  return line;
}

CommandResult run_admin(const AdminCommand& command, int timeout, bool execute) {
  CommandResult result;
  result.command = command.display;
  result.artifact = command.artifact;
  if (!execute) return result;

  const std::string program_path = command.argv.empty() ? std::string() : command.argv.front();
  std::error_code ec;
  if (program_path.empty() || !fs::exists(program_path, ec)) {
    throw OneCError(command.program + " not found: " + program_path);
  }
  if (command.out_log && command.out_log->has_parent_path()) fs::create_directories(command.out_log->parent_path());
  util::logger(command.program)->info("run: {}", command.display);

  const Captured captured = launch(command.argv, timeout);
  if (captured.timed_out) {
    throw OneCError(command.program + " timed out after " + std::to_string(timeout) + "s");
  }
  result.executed = true;
  result.returncode = captured.returncode;
  result.success = captured.returncode == 0;
  if (command.out_log) result.log = _read_log(*command.out_log);
  if (result.log.empty()) {
    const std::string out = util::trim(util::decode_lossy(captured.out, util::Encoding::utf8));
    result.log = !out.empty() ? out : util::trim(util::decode_lossy(captured.err, util::Encoding::utf8));
  }
  return result;
}

}  // namespace ondrel::core
