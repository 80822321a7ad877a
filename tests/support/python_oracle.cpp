/*
 * Writes the script and its input into a fresh directory for this call, runs the interpreter
 * through a shell with the input redirected to it, gathers everything it prints to standard
 * output, then deletes the directory.
 */
#include "python_oracle.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace ondrel::testing {

std::string run_python(const std::string& script, const std::string& input) {
  namespace fs = std::filesystem;
  // The process id plus a per-call counter keeps directory names apart, both across threads of one
  // test process and across test processes running at once.
  static std::atomic<int> counter{0};
  const fs::path dir = fs::temp_directory_path() /
                       ("ondrel-python-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::create_directories(dir);
  std::ofstream(dir / "script.py") << script;
  std::ofstream(dir / "input.txt", std::ios::binary) << input;
  const std::string command = "/usr/bin/python3 " + (dir / "script.py").string() + " < " + (dir / "input.txt").string();
  std::string output;
  // If popen fails the result is simply empty; only standard output is read, so error messages
  // from the interpreter never reach the returned string.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  fs::remove_all(dir);
  return output;
}

}  // namespace ondrel::testing
