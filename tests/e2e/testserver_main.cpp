// The server as the end-to-end tests run it: the real catalogue plus a few test tools (a slow
// one among them), and --progress-interval-ms to shorten the keep-alive heartbeat.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/server.h"
#include "util/yaml_output.h"

namespace {

using ondrel::mcp::ParamDecl;
using ondrel::mcp::ParamType;
using ondrel::mcp::ToolArgs;
using ondrel::mcp::ToolDecl;

// Three tools added to the catalogue: a slow one whose timing and failure the caller controls, a
// plain echo, and one that always throws.
std::vector<ToolDecl> test_tools() {
  ToolDecl slow;
  slow.name = "slow_echo";
  slow.description = "Test tool: sleeps, optionally fails, then writes a marker file and echoes.";
  // With these defaults, a call with no arguments sleeps one second, does not fail and writes no
  // marker.
  slow.params = {
      ParamDecl{"seconds", ParamType::Number, "How long to work", ondrel::mcp::json(1.0)},
      ParamDecl{"fail", ParamType::Boolean, "Raise an error after the sleep", ondrel::mcp::json(false)},
      ParamDecl{"marker", ParamType::String, "File written when the work is done", ondrel::mcp::json(nullptr)},
  };
  slow.annotations = {true, false, true};
  slow.slow = true;
  slow.call = [](const ToolArgs& args) {
    std::this_thread::sleep_for(std::chrono::duration<double>(args.number("seconds")));
    // The marker is written before the failure check, so a test can see that the work finished
    // even when fail is true.
    if (auto marker = args.opt_str("marker")) std::ofstream(*marker) << "done\n";
    if (args.boolean("fail")) throw std::runtime_error("slow_echo failed on purpose");
    return ondrel::util::ok({{"slept", args.number("seconds")}});
  };

  ToolDecl echo;
  echo.name = "echo";
  echo.description = "Test tool: returns its text.";
  echo.params = {ParamDecl{"text", ParamType::String, "Text to return", std::nullopt}};
  echo.annotations = {true, false, true};
  echo.call = [](const ToolArgs& args) { return ondrel::util::ok({{"text", args.str("text")}}); };

  ToolDecl boom;
  boom.name = "boom";
  boom.description = "Test tool: always raises.";
  boom.annotations = {true, false, true};
  // The explicit return type is needed because a lambda that only throws would otherwise deduce
  // void.
  boom.call = [](const ToolArgs&) -> std::string { throw std::runtime_error("boom went off"); };
  return {slow, echo, boom};
}

}  // namespace

int main(int argc, char** argv) {
  ondrel::app::ServeHooks hooks;
  hooks.extra_tools = test_tools();
  // Every argument except the interval flag and its value is passed on unchanged to main_entry,
  // with argv[0] first.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // When the flag is the last argument it has no value, so it is passed on as an ordinary
    // argument. std::stol throws on a value that is not numeric.
    if (arg == "--progress-interval-ms" && i + 1 < argc) {
      hooks.progress_interval = std::chrono::milliseconds(std::stol(argv[++i]));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int status = ondrel::app::main_entry(static_cast<int>(rest.size()), rest.data(), hooks);
  std::fflush(nullptr);
  // _Exit runs no atexit handlers or static destructors, which is why all C streams are flushed
  // just before.
  std::_Exit(status);
}
