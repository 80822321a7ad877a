// The command line: options reach the settings overrides, subcommands parse their own options,
// usage errors end with 2, help with 0.
#include <gtest/gtest.h>

#include <sstream>

#include "app/cli.h"

namespace ondrel::app {
namespace {

// Captures what the parser wrote to its output and error streams, so tests can check help and
// usage text; the variant holds the parsed options on success or an exit code otherwise.
std::variant<CliOptions, int> parse(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
  std::ostringstream o, e;
  auto result = parse_command_line(args, o, e);
  if (out) *out = o.str();
  if (err) *err = e.str();
  return result;
}

// A parse that returned an exit code is recorded as a test failure, but std::get then still throws
// bad_variant_access.
CliOptions options(std::vector<std::string> args) {
  auto result = parse(std::move(args));
  EXPECT_TRUE(std::holds_alternative<CliOptions>(result));
  return std::get<CliOptions>(result);
}

TEST(AppCli, TopLevelOptionsBecomeOverridesOnlyWhenGiven) {
  // With no arguments the overrides map is empty; in the full case -c lands in o.config and never
  // in the overrides.
  EXPECT_TRUE(overrides_of(options({})).empty());
  CliOptions o = options({"-c", "/etc/ondrel.yaml", "--stack-root", "/srv/s", "--transport", "stdio", "--host",
                          "0.0.0.0", "--port", "9000", "--log-level", "DEBUG"});
  EXPECT_EQ(o.command, "");
  EXPECT_EQ(o.config, "/etc/ondrel.yaml");
  EXPECT_EQ(overrides_of(o), (config::Overrides{{"stack_root", "/srv/s"}, {"transport", "stdio"}, {"host", "0.0.0.0"},
                                                 {"port", "9000"}, {"log_level", "DEBUG"}}));
}

TEST(AppCli, SubcommandsParseTheirOptions) {
  CliOptions install = options({"--port", "9100", "install", "-p", "lite", "--secret-backend", "env", "--bundle", "/b",
                                "--base-url", "http://127.0.0.1:1/", "--start", "--execute", "--stack-root", "/s"});
  EXPECT_EQ(install.command, "install");
  EXPECT_EQ(install.install.profile, "lite");
  EXPECT_EQ(install.install.bundle, "/b");
  EXPECT_TRUE(install.install.start);
  EXPECT_TRUE(install.install.execute);
  // --port given before the subcommand and --stack-root and --secret-backend given after it all
  // end up in one overrides map, while --bundle, --start and --execute stay in the install
  // options.
  EXPECT_EQ(overrides_of(install), (config::Overrides{{"stack_root", "/s"}, {"port", "9100"}, {"secret_backend", "env"}}));

  CliOptions update = options({"update", "-s", "onec", "--server", "syntax", "-s", "onec", "--all", "--rebuild-venv"});
  // Repeated -s and --server values accumulate in the order given, duplicates included; execute
  // stays false when not passed.
  EXPECT_EQ(update.update.servers, (std::vector<std::string>{"onec", "syntax", "onec"}));
  EXPECT_TRUE(update.update.all);
  EXPECT_TRUE(update.update.rebuild_venv);
  EXPECT_FALSE(update.update.execute);

  // A subcommand's own --stack-root wins over one written before its name.
  CliOptions start = options({"--stack-root", "/before", "start", "--stack-root", "/after"});
  EXPECT_EQ(start.stack_root, "/after");
  EXPECT_EQ(options({"--stack-root", "/before", "start"}).stack_root, "/before");
}

TEST(AppCli, UsageErrorsEndWithTwo) {
  // Each case is a usage error: a bad or missing value, a value outside the allowed choices (SSE
  // in upper case), a subcommand option given at top level, install without -p or with an invalid
  // backend, an option that belongs to another subcommand, an extra positional, or a second
  // subcommand.
  std::vector<std::vector<std::string>> cases = {
      {"--port", "abc"},        {"--port"},
      {"--transport", "SSE"},   {"--log-level", "verbose"},
      {"--secret-backend", "env"},  // serve mode has no such option
      {"install"},              {"install", "-p", "full", "--secret-backend", "vault"},
      {"update", "--profile", "x"}, {"start", "extra"},
      {"install", "-p", "a", "start"},
  };
  for (const auto& args : cases) {
    std::string out, err;
    auto result = parse(args, &out, &err);
    ASSERT_TRUE(std::holds_alternative<int>(result)) << args.at(0);
    EXPECT_EQ(std::get<int>(result), 2) << args.at(0);
    // Usage errors print nothing to standard output; the usage line goes to standard error.
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("usage: mcp-ondrel"), std::string::npos) << err;
  }
}

TEST(AppCli, HelpEndsWithZero) {
  std::string out;
  auto result = parse({"--help"}, &out);
  ASSERT_TRUE(std::holds_alternative<int>(result));
  EXPECT_EQ(std::get<int>(result), 0);
  // rfind from position 0 checks that the help text starts with DESCRIPTION.
  EXPECT_EQ(out.rfind(DESCRIPTION, 0), 0u) << out;
  // out is overwritten by this call; subcommand help also exits with 0 and carries the
  // update-specific option text.
  result = parse({"update", "-h"}, &out);
  EXPECT_EQ(std::get<int>(result), 0);
  EXPECT_NE(out.find("Rebuild the virtualenv instead of reusing it (re-downloads every dependency)"), std::string::npos);
}

}  // namespace
}  // namespace ondrel::app
