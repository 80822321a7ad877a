/*
 * Runs the process: main_entry parses the command line, reports any Fatal as "ERROR: <message>"
 * with status 1, and sends install, start and update to a stub and everything else to run_serve.
 * run_serve loads the settings, blocks SIGINT and SIGTERM before any thread starts, starts the
 * interrupt watcher, then builds the AppServer through create_server. It then hands the server's
 * McpServer to the stdio loop or the HTTP server. Failures of settings, runtime, tool registration
 * and binding all come back as Fatal.
 */
#include "app/server.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/catalogue.h"
#include "app/instructions.h"
#include "core/runtime.h"
#include "mcp/http_server.h"
#include "mcp/stdio_transport.h"
#include "util/logging.h"

namespace ondrel::app {
namespace {

auto log() { return util::logger("server"); }

// Interrupts are taken by one thread with sigwait: every other thread inherits the blocked mask.
void block_interrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must run before watch_interrupts and create_server start threads; a thread created earlier
  // would keep the old mask and could receive the signal itself.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch_interrupts() {
  std::thread([] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    // The wait ends on the first SIGINT or SIGTERM; the log line says Ctrl+C for either.
    sigwait(&set, &sig);
    log()->info("Shutdown requested (Ctrl+C), exiting.");
    // Slow tools may still be running on workers; the process ends without waiting for them.
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

// Adds the declarations in order; a declaration the registry refuses with std::invalid_argument
// ends the run as Fatal with the registry's message, and the declarations after it are not added.
void register_tools(mcp::ToolRegistry& tools, std::vector<mcp::ToolDecl> decls) {
  for (auto& decl : decls) {
    try {
      tools.add(std::move(decl));
    } catch (const std::invalid_argument& e) {
      throw Fatal(e.what());
    }
  }
}

}  // namespace

config::Settings _load(const CliOptions& options) {
  try {
    return config::load_settings(options.config, overrides_of(options));
  } catch (const std::exception& e) {
    throw Fatal(e.what());
  }
}

std::unique_ptr<AppServer> create_server(const config::Settings& settings, const ServeHooks& hooks) {
  try {
    core::init(settings);
  } catch (const std::exception& e) {
    throw Fatal(e.what());
  }
  std::string root = settings.stack_root.string();
  log()->info("stack_root={}  relay_name={}  secret_backend={}", root, settings.relay_name, settings.secret_backend);
  mcp::ServerInfo info;
  info.instructions = instructions(root);
  auto server = std::make_unique<AppServer>(root, std::move(info), hooks.progress_interval);
  // The catalogue goes in before the hook tools, so a test build's extra tools join an already
  // filled registry.
  register_tools(server->tools, catalogue());
  register_tools(server->tools, hooks.extra_tools);
  return server;
}

int run_serve(const CliOptions& options, const ServeHooks& hooks) {
  config::Settings settings = _load(options);
  util::set_log_level(settings.log_level);
  block_interrupts();
  watch_interrupts();
  auto server = create_server(settings, hooks);
  // Any value other than stdio takes the HTTP path; load_settings lets only sse and stdio through.
  if (settings.transport == "stdio") {
    log()->info("Starting mcp-ondrel on stdio transport...");
    auto [in, out] = mcp::claim_stdio();
    mcp::serve_stdio(server->mcp, in, out);
    return 0;
  }
  log()->info("Starting mcp-ondrel on SSE at {}:{} ...", settings.host, settings.port);
  mcp::HttpConfig config;
  config.host = settings.host;
  config.port = settings.port;
  config.stack_root = server->stack_root;
  mcp::HttpServer http(server->mcp, config);
  try {
    http.bind();
  } catch (const std::exception& e) {
    throw Fatal(e.what());
  }
  http.run();
  return 0;
}

namespace {

// Loads the settings first, so a broken configuration is reported instead of the not-available
// message.
int not_available(const CliOptions& options) {
  config::Settings settings = _load(options);
  util::set_log_level(settings.log_level);
  throw Fatal("the " + options.command + " subcommand is not available yet in this build");
}

}  // namespace

int run_install(const CliOptions& options) { return not_available(options); }
int run_start(const CliOptions& options) { return not_available(options); }
int run_update(const CliOptions& options) { return not_available(options); }

int main_entry(int argc, char** argv, const ServeHooks& hooks) {
  util::init_logging();
  // With SIGPIPE ignored, writing to a closed pipe or socket fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parse_command_line(args, std::cout, std::cerr);
  // An int result is an exit status the parser has already decided on; nothing is loaded or
  // started then.
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  const CliOptions& options = std::get<CliOptions>(parsed);
  try {
    if (options.command == "install") return run_install(options);
    if (options.command == "start") return run_start(options);
    if (options.command == "update") return run_update(options);
    // Every other command value runs serve mode.
    return run_serve(options, hooks);
  } catch (const Fatal& e) {
    std::cerr << "ERROR: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace ondrel::app
