/*
 * Routes each decoded JSON-RPC message by kind and then by method. Invalid messages get an
 * INVALID_REQUEST error, and responses are ignored. Notifications update the session: the
 * initialized flag, or cancellation of a tracked call. Requests are dispatched to initialize,
 * ping, tools/list or tools/call. For tools/call, the request is registered with the session
 * before the registry runs the tool, so that a later notifications/cancelled can find its slot,
 * and it is deregistered on each exit path. Transports use `is_slow_call` and
 * `is_slow_call_with_progress` beforehand to decide which thread, and which response form, a
 * message gets.
 */
#include "mcp/server.h"

#include <algorithm>

#include "mcp/jsonrpc.h"
#include "util/logging.h"

namespace ondrel::mcp {
namespace {

// Returns a shared static empty object when params is absent or not an object, so callers can
// always call find on the result; the reference stays valid for the program's life.
const json& params_of(const json& message) {
  static const json empty = json::object();
  auto it = message.find("params");
  return (it != message.end() && it->is_object()) ? *it : empty;
}

// Only a string or integer token counts; any other type is treated as no progress request.
std::optional<json> progress_token_of(const json& params) {
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return std::nullopt;
  auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number_integer())) return std::nullopt;
  return *token;
}

}  // namespace

const std::vector<std::string>& supported_protocol_versions() {
  // Oldest first; the last entry is the one offered when a client asks for a revision not on the
  // list.
  static const std::vector<std::string> versions{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
  return versions;
}

bool is_supported_protocol_version(const std::string& version) {
  const auto& all = supported_protocol_versions();
  return std::find(all.begin(), all.end(), version) != all.end();
}

bool McpServer::is_slow_call(const json& message) const {
  // Only requests count, so a tools/call sent as a notification is never slow. A missing or
  // unregistered tool name also gives false.
  if (jsonrpc::classify(message) != jsonrpc::Kind::Request || message["method"] != "tools/call") return false;
  const json& params = params_of(message);
  auto name = params.find("name");
  return name != params.end() && name->is_string() && tools_.is_slow(name->get<std::string>());
}

bool McpServer::is_slow_call_with_progress(const json& message) const {
  return is_slow_call(message) && progress_token_of(params_of(message)).has_value();
}

std::optional<json> McpServer::handle(Session& session, const json& message, const Sender& send) {
  switch (jsonrpc::classify(message)) {
    case jsonrpc::Kind::Invalid: {
      // The id is echoed only when the invalid message is an object carrying a valid id; otherwise
      // the error carries a null id.
      json id = (message.is_object() && message.contains("id") && jsonrpc::valid_id(message["id"])) ? message["id"] : json();
      return jsonrpc::error(id, jsonrpc::INVALID_REQUEST, "Invalid Request");
    }
    case jsonrpc::Kind::Response:
      return std::nullopt;  // this server sends no requests of its own
    case jsonrpc::Kind::Notification: {
      const std::string method = message["method"];
      if (method == "notifications/initialized") {
        session.mark_initialized();
      } else if (method == "notifications/cancelled") {
        const json& params = params_of(message);
        // A requestId that is unknown or already finished does nothing, because `cancel_call`
        // returns when it finds no entry.
        if (auto id = params.find("requestId"); id != params.end()) session.cancel_call(*id);
      }
      return std::nullopt;
    }
    case jsonrpc::Kind::Request:
      break;
  }
  const json& id = message["id"];
  const std::string method = message["method"];
  const json& params = params_of(message);
  // Requests are not gated on `initialized()`, so tools/list and tools/call are served even before
  // initialize.
  if (method == "initialize") return jsonrpc::response(id, initialize(session, params));
  if (method == "ping") return jsonrpc::response(id, json::object());
  if (method == "tools/list") return jsonrpc::response(id, json{{"tools", tools_.list()}});
  if (method == "tools/call") return call_tool(session, id, params, send);
  return jsonrpc::error(id, jsonrpc::METHOD_NOT_FOUND, "Method not found: " + method);
}

json McpServer::initialize(Session& session, const json& params) {
  std::string requested;
  if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) requested = v->get<std::string>();
  // A revision we speak is echoed; for any other we offer our newest and the client decides.
  std::string chosen = is_supported_protocol_version(requested) ? requested : supported_protocol_versions().back();
  session.set_protocol_version(chosen);
  json result{{"protocolVersion", chosen},
              {"capabilities", json{{"tools", json{{"listChanged", false}}}}},
              {"serverInfo", json{{"name", info_.name}, {"version", info_.version}}}};
  // "instructions" appears only when the server has some text to give.
  if (!info_.instructions.empty()) result["instructions"] = info_.instructions;
  return result;
}

std::optional<json> McpServer::call_tool(Session& session, const json& id, const json& params, const Sender& send) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string())
    return jsonrpc::error(id, jsonrpc::INVALID_PARAMS, "tools/call needs a tool name");
  // Missing arguments are passed as null, which `check_arguments` treats as an empty object.
  json arguments = params.contains("arguments") ? params["arguments"] : json();

  RequestContext ctx;
  ctx.progress_token = progress_token_of(params);
  ctx.send = send;
  // `begin_call` returns false when the same id is already in flight. This call then runs
  // untracked and never calls `end_call`, so the first call's entry, and its cancellation, stay
  // intact.
  bool tracked = session.begin_call(id, ctx.slot);
  try {
    ToolOutcome outcome = tools_.call(name->get<std::string>(), arguments, ctx);
    if (tracked) session.end_call(id);
    return jsonrpc::response(id, json{{"content", json::array({json{{"type", "text"}, {"text", outcome.text}}})},
                                      {"isError", outcome.is_error}});
  } catch (const CallCancelled&) {
    if (tracked) session.end_call(id);
    util::logger("mcp")->info("call {} of {} cancelled; the work goes on in the background", id.dump(),
                              name->get<std::string>());
    // No response is sent for a cancelled call; the transport writes nothing for it.
    return std::nullopt;
  } catch (const std::invalid_argument& e) {  // UnknownTool, ArgumentError
    if (tracked) session.end_call(id);
    // An unknown tool and bad arguments become INVALID_PARAMS protocol errors, whereas a tool that
    // fails returns a normal result with isError true.
    return jsonrpc::error(id, jsonrpc::INVALID_PARAMS, e.what());
  }
}

void log_client_gone(const std::string& error_text) {
  util::logger("mcp")->info(
      "client disconnected before the answer was written ({}) — the operation itself finished; if this follows a "
      "long tool call, the client timed it out",
      error_text);
}

}  // namespace ondrel::mcp
