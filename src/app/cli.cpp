/*
 * Parses the command line with CLI11 into CliOptions: top-level options plus at most one
 * subcommand (install, start or update). Each subcommand collects its own --config, --stack-root
 * and --log-level into a separate SubcommandCommon, which is merged over the top-level values
 * after a successful parse. Help requests return 0, and parse errors print a usage block and
 * return 2. overrides_of then turns only the options that were given into settings overrides keyed
 * by setting name.
 */
#include "app/cli.h"

#include <CLI/CLI.hpp>

namespace ondrel::app {
namespace {

// These are the accepted values for every --log-level, top-level and subcommand alike.
const std::vector<std::string> LOG_LEVELS{"DEBUG", "INFO", "WARNING", "ERROR"};

// Subcommand values of --config, --stack-root and --log-level (they win over top-level ones).
struct SubcommandCommon {
  std::optional<std::string> config;
  std::optional<std::string> stack_root;
  std::optional<std::string> log_level;
};

// This is called once per subcommand with that subcommand's own struct, so values from different
// subcommands never mix.
void add_common(CLI::App& sub, SubcommandCommon& common) {
  sub.add_option("--config,-c", common.config, "Path to ondrel.yaml");
  sub.add_option("--stack-root", common.stack_root, "stack_root (required if no ondrel.yaml)");
}

void add_log_level(CLI::App& sub, SubcommandCommon& common) {
  sub.add_option("--log-level", common.log_level)->check(CLI::IsMember(LOG_LEVELS));
}

}  // namespace

std::variant<CliOptions, int> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                                 std::ostream& err) {
  CliOptions o;
  CLI::App app(DESCRIPTION, "mcp-ondrel");
  app.add_option("--config,-c", o.config, "Path to ondrel.yaml (settings + stack_root)");
  app.add_option("--stack-root", o.stack_root, "Override stack_root");
  app.add_option("--transport", o.transport)->check(CLI::IsMember({"stdio", "sse"}));
  app.add_option("--host", o.host);
  app.add_option("--port", o.port);
  app.add_option("--log-level", o.log_level)->check(CLI::IsMember(LOG_LEVELS));
  // Zero or one subcommand is allowed. With none, `command` stays empty, which means serve mode.
  app.require_subcommand(0, 1);

  SubcommandCommon install_common, start_common, update_common;
  auto* install = app.add_subcommand("install", "Bootstrap: provision an install profile (dry-run by default)");
  install->add_option("--profile,-p", o.install.profile, "Install profile: full | metadata | lite | live-db")->required();
  add_common(*install, install_common);
  install->add_option("--bundle", o.install.bundle, "Local dir of vendored sources (offline install)");
  install->add_option("--base-url", o.install.base_url, "Release-host base URL with manifest.json (online install)");
  install->add_option("--secret-backend", o.install.secret_backend, "Where the secret-store key lives (default: auto)")
      ->check(CLI::IsMember({"auto", "keyring", "env"}));
  install->add_flag("--start", o.install.start, "Also start each server after install");
  install->add_flag("--execute", o.install.execute, "Actually install (default: plan only)");
  add_log_level(*install, install_common);

  auto* start = app.add_subcommand("start", "Start every installed server + the ondrel (for a session)");
  add_common(*start, start_common);
  add_log_level(*start, start_common);

  auto* update = app.add_subcommand("update", "Update installed servers, or the ondrel binary (dry-run by default)");
  update->add_option("--server,-s", o.update.servers, "Server to update; repeatable. Default: every installed one")
      ->allow_extra_args(false);
  update->add_flag("--all", o.update.all, "Every installed server (the default)");
  update->add_flag("--self", o.update.self, "Update the ondrel's own binary from --base-url instead");
  add_common(*update, update_common);
  update->add_option("--bundle", o.update.bundle, "Local dir of vendored sources (offline update)");
  update->add_option("--base-url", o.update.base_url, "Release host with manifest.json");
  update->add_flag("--rebuild-venv", o.update.rebuild_venv,
                   "Rebuild the virtualenv instead of reusing it (re-downloads every dependency)");
  update->add_flag("--execute", o.update.execute, "Actually update (default: plan only)");
  add_log_level(*update, update_common);

  // CLI11's vector overload of parse consumes arguments from the back, so the list is reversed to
  // keep command-line order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    // The usage line names the parsed subcommand, if any. For example, `install` without --profile
    // prints "usage: mcp-ondrel install [options]".
    const CLI::App* level = &app;
    for (const auto* sub : {install, start, update})
      if (sub->parsed()) level = sub;
    std::string name = level == &app ? "mcp-ondrel" : "mcp-ondrel " + level->get_name();
    err << "usage: " << name << " [options]"
        << (level == &app ? " [install | start | update [subcommand options]]" : "") << "\n"
        << name << ": error: " << e.what() << "\n"
        << "Run with --help for the options.\n";
    return 2;
  }

  // At most one subcommand can be parsed, so `command` is set at most once. With `--log-level INFO
  // start --log-level DEBUG` the level is DEBUG, and with `--log-level INFO start` it stays INFO.
  for (auto [sub, common] : {std::pair{install, &install_common}, std::pair{start, &start_common},
                             std::pair{update, &update_common}}) {
    if (!sub->parsed()) continue;
    o.command = sub->get_name();
    // A subcommand's own --config, --stack-root and --log-level win; values written before
    // its name still count when it has none.
    if (common->config) o.config = common->config;
    if (common->stack_root) o.stack_root = common->stack_root;
    if (common->log_level) o.log_level = common->log_level;
  }
  return o;
}

// Only options that are present become overrides. The port is converted to text, since every
// override value is a string.
config::Overrides overrides_of(const CliOptions& o) {
  config::Overrides overrides;
  if (o.stack_root) overrides["stack_root"] = *o.stack_root;
  if (o.transport) overrides["transport"] = *o.transport;
  if (o.host) overrides["host"] = *o.host;
  if (o.port) overrides["port"] = std::to_string(*o.port);
  if (o.log_level) overrides["log_level"] = *o.log_level;
  // --secret-backend exists only on install, so it is forwarded only when install is the command.
  if (o.command == "install" && o.install.secret_backend) overrides["secret_backend"] = *o.install.secret_backend;
  return overrides;
}

}  // namespace ondrel::app
