// Generic process helpers: run a program and wait for it, start a long-lived program detached
// from us, ask whether a process is alive, stop it, probe a local TCP port, and name the Python
// interpreter paths of the stack's environments. Nothing here knows about 1C or the stack root.
#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondrel::core::proc {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Env = std::map<std::string, std::string>;

// Number of characters (code points) of output that `run` keeps, from the end.
inline constexpr std::size_t OUTPUT_LIMIT = 4000;
// Default time limit of `run`, in seconds.
inline constexpr int DEFAULT_TIMEOUT = 900;
// Windows creation flags of a detached child: DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP.
inline constexpr unsigned long DETACHED_CREATION_FLAGS = 0x00000008 | 0x00000200;

// What `run` did, in one of three shapes (see to_json): a dry run; not started or timed out
// (`error` set); ran to its end (`returncode` set).
struct RunResult {
  bool executed = false;
  std::string command;              // the display line
  std::optional<std::string> cwd;   // dry run only: the working directory, or none
  bool success = false;
  std::optional<std::string> error;
  std::optional<int> returncode;    // negative: killed by that signal
  std::string output;
  bool timed_out = false;           // the time limit passed and the program was killed
  // The raw bytes of each stream as captured (within capture_limit), for callers that read the
  // streams apart or apply rules of their own; `output` is what the result shows.
  std::string out;
  std::string err;

  // executed, command, then cwd | success, error | returncode, success, output.
  json to_json() const;
};

struct RunOptions {
  std::optional<fs::path> cwd;       // none: our own working directory
  int timeout = DEFAULT_TIMEOUT;     // seconds
  bool execute = true;               // false: dry run, nothing started, nothing logged
  std::optional<Env> env;            // the child's whole environment; none: inherited
  Env env_extra;                     // added on top of `env` (or of the inherited environment)
  // The child leads a process group of its own, and a timeout kills that whole group (on
  // Windows its process tree), so nothing it started in the background outlives the limit.
  bool new_process_group = false;
  std::size_t output_limit = OUTPUT_LIMIT;  // characters of the joined output kept, from the end
  // Bytes of each stream held while the program runs, from the end; 0: everything. Bounds our
  // memory against a program that writes without end.
  std::size_t capture_limit = 0;
  // false: the caller logs the command itself (its argument vector may hold a password that only
  // the caller knows how to mask).
  bool log_command = true;
};

struct SpawnOptions {
  std::optional<fs::path> cwd;
  std::optional<Env> env;
  Env env_extra;
};

// The arguments joined by blanks; an argument holding a blank is wrapped in double quotes.
std::string display(const std::vector<std::string>& argv);

// Runs argv (no shell) and waits at most options.timeout seconds. A missing program or working
// directory and a timeout come back in the result; other start failures throw std::system_error.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts argv detached (own session; on Windows DETACHED_CREATION_FLAGS) with both output streams
// appended to log_file, and returns its process id at once. Never leaves a child of ours to reap.
// Throws std::system_error when the log cannot be opened or the program cannot be started.
int spawn_detached(const std::vector<std::string>& argv, const fs::path& log_file,
                   const SpawnOptions& options = {});

// Whether a process with this id exists (ids <= 0 never do; another user's process does).
bool pid_alive(int pid);

// Asks the process to stop (SIGTERM to it alone; on Windows taskkill of its tree); true when a
// stop was requested. Does not wait for the end.
bool kill_pid(int pid);

// Whether an IPv4 TCP connection to host:port is accepted within timeout; nothing is sent.
bool port_listening(int port, const std::string& host = "127.0.0.1",
                    std::chrono::duration<double> timeout = std::chrono::duration<double>(0.5));

// <server_dir>/.venv/bin/python, or <server_dir>/.venv/Scripts/python.exe when os_name is "windows".
fs::path venv_python(const fs::path& server_dir, const std::string& os_name);
fs::path venv_python(const fs::path& server_dir);

// Our own executable's path, or "python" ("python.exe" on Windows) when it cannot be told.
std::string host_python();

// The Windows commands behind pid_alive and kill_pid, and how tasklist's answer is read.
std::vector<std::string> tasklist_argv(int pid);
std::vector<std::string> taskkill_argv(int pid);
bool tasklist_shows_pid(const std::string& output, int pid);

}  // namespace ondrel::core::proc
