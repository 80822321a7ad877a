/*
 * Implements the run_tests tool. run_tests resolves the profile and build into an OperationContext
 * and hands it to run_tests_in. run_tests_in checks the configured runner and the processor path,
 * has core::run_enterprise build (and with execute, run) the client command, records one audit
 * entry and wraps the command result. test_tool_decls maps raw tool arguments onto RunTestsArgs.
 */
#include "tools/test_tools.h"

#include <system_error>

#include "tools/common.h"
#include "util/quoted.h"
#include "util/yaml_output.h"

namespace ondrel::tools {

namespace {

// An empty path answers false without touching the file system, and any file system error also
// answers false.
bool is_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

}  // namespace

std::string run_tests_in(const OperationContext& ctx, const RunTestsArgs& args) {
  const std::string& runner = ctx.rt.settings.test_runner;
  // This is refused before anything is built or audited, so another test_runner setting leaves no
  // audit record.
  if (runner != VANESSA) return util::error("test_runner is " + util::quoted(runner) + ", not " + util::quoted(VANESSA));
  // Only an executing run needs the processor on disk; a dry run still returns the command line
  // for a path that does not exist yet.
  if (args.execute && !is_file(args.vanessa_epf)) return util::error("vanessa_epf not found: " + args.vanessa_epf);

  const core::CommandResult result =
      core::run_enterprise(ctx.platform, ctx.profile, args.vanessa_epf, non_empty(args.vanessa_params),
                           log_path(ctx.rt, "run_tests"), RUN_TESTS_TIMEOUT, args.execute);
  // A dry run counts as ok. An executed run is ok only when success holds true, so an absent
  // success value is recorded as an error.
  const bool ok = !result.executed || result.success.value_or(false);
  // There is one audit entry per built command, executed or not, and the note "dry-run" marks the
  // unexecuted ones.
  ctx.rt.audit.record("run_tests",
                      {{"profile", args.profile}, {"vanessa_epf", args.vanessa_epf}, {"execute", args.execute}},
                      ok ? "ok" : "error", result.executed ? "" : "dry-run");
  json head = json::object();
  head["profile"] = args.profile;
  head["platform"] = ctx.platform.version;
  head["runner"] = VANESSA;
  // The head keys come first, in this order, and with_command adds the command's mapping after
  // them.
  return util::ok(with_command(std::move(head), result));
}

std::string run_tests(const RunTestsArgs& args) {
  try {
    // Only ToolInputError becomes an error result here; core::OneCError and any other exception
    // propagate to the caller.
    return run_tests_in(resolve(args.profile, args.platform_version, core::CAP_DESIGNER), args);
  } catch (const ToolInputError& e) {
    return util::error(e.what());
  }
}

std::vector<mcp::ToolDecl> test_tool_decls() {
  using mcp::ParamType;
  using mcp::param;
  mcp::ToolDecl decl;
  decl.name = "run_tests";
  // The 2 hours promised in this text is RUN_TESTS_TIMEOUT, 7200 seconds.
  decl.description =
      "Run a Vanessa Automation functional test suite against the infobase of a credential profile: the 1C client "
      "starts in ENTERPRISE mode with /Execute <vanessa_epf> and /C<vanessa_params>, and the processor runs the "
      "features and writes its own report wherever its parameters say. The processor and the feature files "
      "belong to the project under test; stage them on the host first. DRY RUN BY DEFAULT: without execute=true "
      "the result is the exact command line (password masked) and nothing runs; execute=true runs the suite "
      "against the real infobase (use a test copy), for at most 2 hours. The verdict is the client's exit code "
      "(0 = passed: success true); log holds the client's /Out text. For a check without outside tooling use "
      "check_config. Arguments: profile (the target infobase's credential profile); vanessa_epf (path on the host "
      "of the Vanessa Automation processor or of its runner .epf); vanessa_params (the /C parameter string Vanessa "
      "Automation expects, e.g. StartFeaturePath=...;ЗакрытьTestClient;ПутьКОтчёту=..., passed through "
      "unchanged); platform_version (pins a build, prefix match); execute (run the suite; default false).";
  decl.params = {
      profile_param("the target infobase's credential profile"),
      param("vanessa_epf", ParamType::String, "path on the host of the Vanessa Automation processor (.epf)",
            std::nullopt),
      param("vanessa_params", ParamType::String, "the /C parameter string, passed through unchanged", json(nullptr)),
      platform_version_param("pins a build (prefix match)"),
      execute_param(false, "run the suite; false returns the command only"),
  };
  // The suite runs inside a real infobase and may change its data.
  decl.annotations = {.read_only = false, .destructive = true, .idempotent = false};
  decl.slow = true;
  decl.call = [](const mcp::ToolArgs& a) {
    RunTestsArgs args;
    args.profile = a.str("profile");
    args.vanessa_epf = a.str("vanessa_epf");
    args.vanessa_params = a.opt_str("vanessa_params");
    args.platform_version = a.opt_str("platform_version");
    args.execute = a.boolean("execute");
    return run_tests(args);
  };
  return {std::move(decl)};
}

}  // namespace ondrel::tools
