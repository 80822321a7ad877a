// The entry point: dispatch of the command line, serve mode (settings, runtime, MCP server with
// its instructions and catalogue, /health, the chosen transport) and the subcommands' start.
#pragma once
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/cli.h"
#include "config/settings.h"
#include "mcp/progress.h"
#include "mcp/registry.h"
#include "mcp/server.h"

namespace ondrel::app {

// Ends the run with "ERROR: <what>" on standard error and exit status 1.
class Fatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a test build adds to the server: extra tools after the catalogue, a shorter heartbeat.
struct ServeHooks {
  std::vector<mcp::ToolDecl> extra_tools;
  std::chrono::milliseconds progress_interval = mcp::INTERVAL;
};

// The ready MCP server: its tools, its protocol engine, and the stack root it serves.
struct AppServer {
  AppServer(std::string root, mcp::ServerInfo info, std::chrono::milliseconds interval)
      : stack_root(std::move(root)), tools(interval), mcp(std::move(info), tools) {}
  std::string stack_root;
  mcp::ToolRegistry tools;
  mcp::McpServer mcp;
};

// Parses, dispatches and returns the exit status.
int main_entry(int argc, char** argv, const ServeHooks& hooks = {});

// Loads the settings for the parsed options; throws Fatal with the settings' message.
config::Settings _load(const CliOptions& options);

// Initialises the runtime, logs the settings line, builds the server with the catalogue
// (plus hooks.extra_tools). Throws Fatal when the runtime cannot be created or a tool is refused.
std::unique_ptr<AppServer> create_server(const config::Settings& settings, const ServeHooks& hooks = {});

// Serve mode: returns 0 when the transport ends or on an interrupt.
int run_serve(const CliOptions& options, const ServeHooks& hooks = {});

// The maintenance subcommands (their operations are not available in this build yet).
int run_install(const CliOptions& options);
int run_start(const CliOptions& options);
int run_update(const CliOptions& options);

}  // namespace ondrel::app
