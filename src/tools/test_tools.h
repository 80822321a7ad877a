// Functional tests: run_tests starts the 1C client in ENTERPRISE mode with a Vanessa Automation
// processor against a profile's infobase. A dry run (the exact command) unless execute=true;
// the verdict is the client's exit code; audited.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "mcp/tool.h"
#include "tools/common.h"

namespace ondrel::tools {

// Time limit of a test run, in seconds.
inline constexpr int RUN_TESTS_TIMEOUT = 7200;
// The one functional-test runner the system supports (setting test_runner).
inline constexpr const char* VANESSA = "vanessa";

struct RunTestsArgs {
  std::string profile;
  std::string vanessa_epf;
  std::optional<std::string> vanessa_params;  // the /C text; none or empty: no /C key
  std::optional<std::string> platform_version;
  bool execute = false;
};

// profile, platform, runner, then the command's mapping. Profile and build errors, another
// test_runner and (when executing) a missing processor are unaudited error results; a missing
// 1cv8 at launch or the time limit passing throws core::OneCError.
std::string run_tests(const RunTestsArgs& args);

// Everything run_tests does after resolving the profile and build: for a context already in hand.
std::string run_tests_in(const OperationContext& ctx, const RunTestsArgs& args);

// The run_tests declaration (slow).
std::vector<mcp::ToolDecl> test_tool_decls();

}  // namespace ondrel::tools
