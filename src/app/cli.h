// The command line: top-level options (serve mode) and the install, start and update
// subcommands with their options. Parse errors are usage errors (exit status 2).
#pragma once
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "config/settings.h"

namespace ondrel::app {

struct InstallOptions {
  std::string profile;
  std::optional<std::string> bundle;
  std::optional<std::string> base_url;
  std::optional<std::string> secret_backend;
  bool start = false;
  bool execute = false;
};

struct UpdateOptions {
  std::vector<std::string> servers;
  bool all = false;
  bool self = false;
  std::optional<std::string> bundle;
  std::optional<std::string> base_url;
  bool rebuild_venv = false;
  bool execute = false;
};

struct CliOptions {
  // "" for serve mode, else "install", "start" or "update".
  std::string command;
  std::optional<std::string> config;
  std::optional<std::string> stack_root;
  std::optional<std::string> transport;
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<std::string> log_level;
  InstallOptions install;
  UpdateOptions update;
};

// The description line of the help output.
inline constexpr const char* DESCRIPTION = "mcp-ondrel — the AI agent's hands on a 1C server.";

// Parses the arguments. Returns the options, or the exit status when parsing ended the run:
// 0 after printing help on `out`, 2 after printing a usage error on `err`.
std::variant<CliOptions, int> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                                 std::ostream& err);

// The settings overrides the options imply (only options that were given).
config::Overrides overrides_of(const CliOptions& options);

}  // namespace ondrel::app
