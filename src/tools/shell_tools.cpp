/*
 * Runs one command line through the host's shell for the run_shell tool, after checking it against
 * the runtime settings. run_shell refuses when shell_enabled is off, derives the program name with
 * _program (split_words, or first_plain_word when a quote is unclosed, then last_component) and
 * compares it with shell_allowlist. It then either audits a dry run or launches shell_argv with
 * shell_options and audits the exit code or the timeout. shell_tool_decls wraps run_shell in a
 * tool declaration whose call converts the tool arguments into RunShellArgs.
 */
#include "tools/shell_tools.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "core/proc.h"
#include "core/runtime.h"
#include "core/secrets.h"
#include "util/quoted.h"
#include "util/text_decode.h"
#include "util/yaml_output.h"

#ifndef _WIN32
// The process environment, copied entry by entry by shell_environment on non-Windows hosts so the
// child gets an explicit environment.
extern char** environ;
#endif

namespace ondrel::tools {

namespace {

using json = nlohmann::ordered_json;

// The separator set shared by split_words, first_plain_word and is_space: space, tab, newline,
// carriage return, vertical tab and form feed.
constexpr std::string_view WHITESPACE = " \t\n\r\v\f";

// Fixed at compile time, so the one-argument _program and run_shell always apply this build's
// rules; only the two-argument _program and shell_argv accept another os_name.
std::string_view host_os_name() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

bool is_space(char ch) { return WHITESPACE.find(ch) != std::string_view::npos; }

// Words separated by whitespace; a word that begins with a quote runs to the matching quote and
// ends there, quotes kept; quotes inside a word and backslashes are ordinary. None when a
// quotation is not closed.
std::optional<std::vector<std::string_view>> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_space(text[i])) {
      ++i;
      continue;
    }
    std::size_t end;
    if (text[i] == '"' || text[i] == '\'') {
      // The closing quote is the next occurrence of the same character, so `"a"b c` splits into
      // `"a"`, `b` and `c`: the word ends at the quote even without whitespace after it.
      const std::size_t close = text.find(text[i], i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      end = close + 1;
    } else {
      // An unquoted word runs to the next whitespace, so quote characters inside it, as in `a"b`,
      // are part of the word.
      end = i;
      while (end < text.size() && !is_space(text[end])) ++end;
    }
    words.push_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

// The first word at runs of whitespace, quotes ignored; empty when there is none.
std::string_view first_plain_word(std::string_view text) {
  // Used by _program only when split_words finds an unclosed quote: for `"abc def` it yields
  // `"abc`, whose leading quote _program then strips.
  const std::size_t start = text.find_first_not_of(WHITESPACE);
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_first_of(WHITESPACE, start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// The last component of a path: trailing separators ignored; on Windows also after a drive "X:".
std::string_view last_component(std::string_view path, std::string_view os_name) {
  // Trailing separators are dropped first. On Windows `C:\Tools\Git.EXE\` becomes `Git.EXE`, and
  // `C:git` (no separator) becomes `git` through the drive rule; on Linux `/usr/bin/` becomes
  // `bin`. A path made only of separators gives an empty name.
  const std::string_view separators = os_name == "windows" ? "/\\" : "/";
  const std::size_t last = path.find_last_not_of(separators);
  if (last == std::string_view::npos) return {};
  path = path.substr(0, last + 1);
  const std::size_t cut = path.find_last_of(separators);
  if (cut != std::string_view::npos) return path.substr(cut + 1);
  if (os_name == "windows" && path.size() >= 2 && path[1] == ':') return path.substr(2);
  return path;
}

// The environment the shell inherits, without the profile store's key: a command must not be
// able to echo it into a result.
core::proc::Env shell_environment() {
  core::proc::Env env;
#ifndef _WIN32
  // The null check on environ covers a process without an environment; entries without '=' are
  // skipped.
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view item(*entry);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace keeps the first value when a name appears twice in environ.
    env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  env.erase(core::KEY_ENV_VAR);
#endif
  return env;
}

// new_process_group puts the shell and everything it starts in one group, so a timeout can kill
// them all. capture_limit bounds each stream while the command runs; output_limit bounds the
// joined text that is returned.
core::proc::RunOptions shell_options(const std::string& cwd, int timeout) {
  core::proc::RunOptions options;
  options.cwd = cwd;
  options.timeout = timeout;
  options.new_process_group = true;
  options.output_limit = SHELL_OUTPUT_LIMIT;
  options.capture_limit = SHELL_CAPTURE_LIMIT;
#ifdef _WIN32
  options.env_extra[core::KEY_ENV_VAR] = "";  // overrides the inherited key with nothing
#else
  options.env = shell_environment();
#endif
  return options;
}

// The allowlist is taken by value so it can be sorted for the message without reordering the
// settings.
std::string not_allowlisted(const std::string& program, std::vector<std::string> allowlist) {
  std::sort(allowlist.begin(), allowlist.end());
  return "program " + util::quoted(program) + " is not in shell_allowlist (" + util::quoted_list(allowlist) +
         "); pass force=true to run it anyway";
}

}  // namespace

// Example on Windows: `"C:\Program Files\Git\GIT.exe" status` gives the first word with its
// quotes; the quotes are stripped, the last component `GIT.exe` is taken, lower-cased to
// `git.exe`, and `.exe` is removed, giving `git`. An empty or all-whitespace command gives an
// empty name.
std::string _program(std::string_view command, std::string_view os_name) {
  std::string_view word;
  if (const auto words = split_words(command)) {
    if (words->empty()) return {};
    word = words->front();
  } else {
    word = first_plain_word(command);
  }
  // Every leading and trailing double quote is stripped; single quotes are kept, so `'ls'` stays
  // `'ls'`. A word made only of double quotes gives an empty name.
  const std::size_t first = word.find_first_not_of('"');
  if (first == std::string_view::npos) return {};
  word = word.substr(first, word.find_last_not_of('"') - first + 1);
  std::string name = util::to_lower(last_component(word, os_name));
  // Only one suffix is removed (`a.exe.exe` gives `a.exe`), and this happens on every platform.
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

std::string _program(std::string_view command) { return _program(command, host_os_name()); }

std::vector<std::string> shell_argv(const std::string& command, std::string_view os_name) {
  // The whole command line is one argument, so the shell itself interprets pipes, redirection and
  // quoting.
  if (os_name == "windows") return {"cmd", "/c", command};
  return {"/bin/sh", "-c", command};
}

std::string run_shell(const RunShellArgs& args) {
  core::Runtime& rt = core::get_runtime();
  // This refusal comes before everything else, so it applies to dry runs and to force=true as
  // well.
  if (!rt.settings.shell_enabled) return util::error("run_shell is disabled (shell_enabled: false in ondrel.yaml)");

  const std::string program = _program(args.command);
  const auto& allowlist = rt.settings.shell_allowlist;
  // An empty allowlist admits every program; otherwise the comparison is exact against the
  // lower-cased name _program produced.
  const bool allowlisted =
      allowlist.empty() || std::find(allowlist.begin(), allowlist.end(), program) != allowlist.end();
  // force bypasses only the allowlist, never shell_enabled.
  if (!allowlisted && !args.force) return util::error(not_allowlisted(program, allowlist));

  // An empty cwd string is treated like an absent one and falls back to the stack root.
  const std::string cwd = args.cwd && !args.cwd->empty() ? *args.cwd : rt.layout.root().string();
  if (!args.execute) {
    // A dry run is audited with result "ok", whether or not the program is allowlisted.
    rt.audit.record("run_shell", {{"command", args.command}, {"cwd", cwd}}, "ok", "dry-run");
    return util::ok({{"dry_run", true},
                     {"command", args.command},
                     {"cwd", cwd},
                     {"program", program},
                     {"allowlisted", allowlisted}});
  }

  const core::proc::RunResult result =
      core::proc::run(shell_argv(args.command, host_os_name()), shell_options(cwd, args.timeout));
  // The timeout is checked before returncode; this audit entry and the error omit cwd.
  if (result.timed_out) {
    const std::string limit = std::to_string(args.timeout) + "s";
    rt.audit.record("run_shell", {{"command", args.command}}, "error", "timeout " + limit);
    return util::error("command timed out after " + limit, {{"command", args.command}});
  }
  // A working directory that does not exist or a shell that cannot start: the call fails.
  if (!result.returncode) throw std::runtime_error(result.error.value_or("the shell could not be started"));

  const int rc = *result.returncode;
  // A nonzero exit still returns an ok result with success false; only the audit entry marks it
  // "error".
  rt.audit.record("run_shell", {{"command", args.command}, {"cwd", cwd}}, rc == 0 ? "ok" : "error",
                  "rc=" + std::to_string(rc));
  // forced is true only when force was actually needed to pass the allowlist.
  return util::ok({{"command", args.command},
                   {"cwd", cwd},
                   {"forced", !allowlisted && args.force},
                   {"returncode", rc},
                   {"success", rc == 0},
                   {"output", result.output}});
}

std::vector<mcp::ToolDecl> shell_tool_decls() {
  using mcp::ParamType;
  using mcp::param;
  mcp::ToolDecl decl;
  decl.name = "run_shell";
  decl.description =
      "Last-resort escape hatch: run one command line through the host's shell (/bin/sh -c on Linux, cmd /c on "
      "Windows), so pipes and redirection work. Prefer a dedicated tool whenever one fits. Gated: with "
      "shell_enabled: false in ondrel.yaml every call is refused, dry runs included; when shell_allowlist is set, "
      "only commands whose program (the first word, without its directory and .exe, lower-cased) is listed may "
      "run, unless force=true. DRY RUN BY DEFAULT: without execute=true nothing runs and the result shows the "
      "command, the working directory, the program name and whether it is allowlisted. Every dry run and every "
      "executed command is written to the audit log. An executed command returns its exit code, success (exit "
      "code 0) and output: standard output followed by standard error, trimmed, its last 6000 characters. A "
      "command that passes the time limit is killed together with everything it started, and the call returns "
      "an error. Arguments: command (the shell command line; pipes and redirection allowed); cwd (working "
      "directory, default the stack root); timeout (seconds, default 120); execute (run it; default false); "
      "force (run even when the program is not in shell_allowlist).";
  // Defaults mirror RunShellArgs: cwd null means the stack root, timeout is SHELL_TIMEOUT, and
  // execute and force are false.
  decl.params = {
      param("command", ParamType::String, "the shell command line; pipes and redirection allowed", std::nullopt),
      param("cwd", ParamType::String, "working directory; default the stack root", json(nullptr)),
      param("timeout", ParamType::Integer, "seconds before the command and everything it started are killed",
            json(SHELL_TIMEOUT)),
      param("execute", ParamType::Boolean, "run the command; false returns what would run", json(false)),
      param("force", ParamType::Boolean, "run even when the program is not in shell_allowlist", json(false)),
  };
  // Arbitrary commands: anything may change, and running one twice may do it twice.
  decl.annotations = {.read_only = false, .destructive = true, .idempotent = false};
  decl.slow = false;
  decl.call = [](const mcp::ToolArgs& a) {
    RunShellArgs args;
    args.command = a.str("command");
    args.cwd = a.opt_str("cwd");
    // Clamping to the int range before the cast keeps very large values from wrapping: 2^40
    // becomes INT_MAX. Negative values pass through unchanged.
    args.timeout = static_cast<int>(std::clamp<std::int64_t>(a.integer("timeout"), INT_MIN, INT_MAX));
    args.execute = a.boolean("execute");
    args.force = a.boolean("force");
    return run_shell(args);
  };
  return {std::move(decl)};
}

}  // namespace ondrel::tools
