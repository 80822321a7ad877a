// The shell escape hatch: run_shell hands one command line to the host's shell when no dedicated
// tool fits. Gated by the settings (shell_enabled, shell_allowlist), a dry run unless executed,
// audited; a timeout kills the shell's whole process group.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool.h"

namespace ondrel::tools {

// Default time limit of run_shell, in seconds.
inline constexpr int SHELL_TIMEOUT = 120;
// Characters of the joined output that run_shell returns, from the end.
inline constexpr std::size_t SHELL_OUTPUT_LIMIT = 6000;
// Bytes of each output stream held while the shell runs (from the end); far above what is shown.
inline constexpr std::size_t SHELL_CAPTURE_LIMIT = 1 << 20;

struct RunShellArgs {
  std::string command;
  std::optional<std::string> cwd;  // none or empty: the stack root
  int timeout = SHELL_TIMEOUT;
  bool execute = false;
  bool force = false;
};

// The program name the allowlist is compared with: the first word, its last path component,
// lower-cased, one trailing ".exe" removed. os_name "windows" also splits paths at '\' and "X:".
std::string _program(std::string_view command, std::string_view os_name);
std::string _program(std::string_view command);

// The argument vector that hands the command line to the host's shell (/bin/sh -c; cmd /c).
std::vector<std::string> shell_argv(const std::string& command, std::string_view os_name);

// Refusals and timeouts are error results; a launch failure (missing cwd, no shell) throws.
std::string run_shell(const RunShellArgs& args);

// The run_shell declaration (plain, not slow).
std::vector<mcp::ToolDecl> shell_tool_decls();

}  // namespace ondrel::tools
