// The MCP protocol engine: initialize with version negotiation, ping, tools/list, tools/call
// and cancellation, over any transport. A transport feeds it one decoded message at a time
// and writes back what it returns; progress notifications go out through the given sender.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mcp/registry.h"
#include "mcp/session.h"

namespace ondrel::mcp {

// Protocol revisions this server speaks, oldest first; the last is offered by default.
const std::vector<std::string>& supported_protocol_versions();
bool is_supported_protocol_version(const std::string& version);

struct ServerInfo {
  std::string name = "mcp-ondrel";
  std::string version = "0.1.0";
  std::string instructions;
};

// Sends a message (a notification) to the client; false when it could not be delivered.
using Sender = std::function<bool(const json&)>;

class McpServer {
 public:
  McpServer(ServerInfo info, ToolRegistry& tools) : info_(std::move(info)), tools_(tools) {}

  const ServerInfo& info() const { return info_; }
  ToolRegistry& tools() { return tools_; }

  // Handles one incoming message. Returns the response for a request (or an error response
  // for an invalid message), nothing for notifications, responses and cancelled calls.
  // Blocks for as long as the call takes; safe to call from several threads at once.
  std::optional<json> handle(Session& session, const json& message, const Sender& send);

  // True when the message is a tools/call of a slow tool: the transport should not answer it
  // on a thread it needs for other requests.
  bool is_slow_call(const json& message) const;
  // A slow call whose client asked for progress (carries params._meta.progressToken).
  bool is_slow_call_with_progress(const json& message) const;

 private:
  json initialize(Session& session, const json& params);
  std::optional<json> call_tool(Session& session, const json& id, const json& params, const Sender& send);

  ServerInfo info_;
  ToolRegistry& tools_;
};

// The one INFO line written when a client left before its answer could be written.
void log_client_gone(const std::string& error_text);

}  // namespace ondrel::mcp
