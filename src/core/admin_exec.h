// The launch shared by the server-side administration runners (rac, ibcmd): runs one argument
// vector with a time limit, both output streams captured apart, and turns the outcome into a
// CommandResult. The caller supplies the masked display line, so no password reaches the log.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/onec_cli.h"

namespace ondrel::core {

namespace fs = std::filesystem;

// What one admin command is: its vector, the masked display line, and how it is named in errors.
struct AdminCommand {
  std::vector<std::string> argv;
  std::string display;          // masked; the only form that is logged or returned
  std::string program;          // "rac" or "ibcmd": names the program in error messages
  std::optional<fs::path> out_log;
  std::optional<std::string> artifact;
};

// Dry run: executed false, the display line and artifact, nothing created. Otherwise creates the
// log's parent, logs "run: <display>" under the program's name, runs argv (no shell) for at most
// timeout seconds; the log is _read_log(out_log), else stdout, else stderr, trimmed.
// OneCError "<program> not found: <path>" / "<program> timed out after <n>s"; a program that
// exists but cannot start throws std::system_error.
CommandResult run_admin(const AdminCommand& command, int timeout, bool execute);

// `argv` shown with `mask` applied to each argument, an argument whose masked form holds a blank
// wrapped in double quotes (nothing escaped), joined by single blanks.
std::string display_masked(const std::vector<std::string>& argv, std::string (*mask)(std::string_view));

// `arg` with the value after the first of `options` it contains (up to its end) shown as ***.
std::string mask_options(std::string_view arg, std::initializer_list<std::string_view> options);

}  // namespace ondrel::core
