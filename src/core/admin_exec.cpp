/*
 * Builds masked display lines for admin commands and runs those commands. mask_options and
 * display_masked produce the display text the caller stores in AdminCommand. run_admin logs only
 * that text, runs the raw argv through proc::run in its own process group, and turns timeouts and
 * failed starts into OneCError.
 */
#include "core/admin_exec.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/proc.h"
#include "util/logging.h"
#include "util/quoted.h"
#include "util/text_decode.h"

namespace ondrel::core {

std::string mask_options(std::string_view arg, std::initializer_list<std::string_view> options) {
  std::size_t cut = std::string_view::npos;
  for (const auto option : options) {
    const std::size_t at = arg.find(option);
    // Among the options found, the one whose end comes earliest sets the cut; e.g.
    // "--password=abc" with option "--password=" becomes "--password=***", and an argument with
    // none of them is returned as it is.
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
  // A dry run returns before the existence check, so it succeeds even when the program path does
  // not exist.
  if (!execute) return result;

  const std::string program_path = command.argv.empty() ? std::string() : command.argv.front();
  std::error_code ec;
  if (program_path.empty() || !fs::exists(program_path, ec)) {
    throw OneCError(command.program + " not found: " + program_path);
  }
  if (command.out_log && command.out_log->has_parent_path()) fs::create_directories(command.out_log->parent_path());
  util::logger(command.program)->info("run: {}", command.display);

  // Own process group: a time limit also ends whatever the program started.
  proc::RunOptions options;
  options.timeout = timeout;
  options.new_process_group = true;
  options.log_command = false;
  const proc::RunResult captured = proc::run(command.argv, options);
  if (captured.timed_out) {
    throw OneCError(command.program + " timed out after " + std::to_string(timeout) + "s");
  }
  // A run that did not time out but has no return code is reported as the program not being found.
  if (!captured.returncode) throw OneCError(command.program + " not found: " + program_path);
  result.executed = true;
  result.returncode = *captured.returncode;
  result.success = *captured.returncode == 0;
  if (command.out_log) result.log = _read_log(*command.out_log);
  // The log file wins when it has content; an empty or missing log falls back to trimmed stdout,
  // then stderr, each decoded lossily as UTF-8.
  if (result.log.empty()) {
    const std::string out = util::trim(util::decode_lossy(captured.out, util::Encoding::utf8));
    result.log = !out.empty() ? out : util::trim(util::decode_lossy(captured.err, util::Encoding::utf8));
  }
  return result;
}

}  // namespace ondrel::core
