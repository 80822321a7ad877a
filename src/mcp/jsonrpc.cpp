/*
 * Builds and classifies JSON-RPC 2.0 envelopes over nlohmann json, turning parser errors into
 * std::invalid_argument and dumping with invalid UTF-8 replaced.
 */
#include "mcp/jsonrpc.h"

#include <stdexcept>

namespace ondrel::mcp::jsonrpc {

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

Kind classify(const json& message) {
  if (!message.is_object()) return Kind::Invalid;
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return Kind::Invalid;
  auto method = message.find("method");
  auto id = message.find("id");
  if (method != message.end()) {
    if (!method->is_string()) return Kind::Invalid;
    // params, when present, must be an object or an array; a scalar makes even a well-formed
    // method call Invalid.
    if (auto params = message.find("params"); params != message.end() && !params->is_object() && !params->is_array())
      return Kind::Invalid;
    if (id == message.end()) return Kind::Notification;
    // A method with an id of null, a float or an object is Invalid rather than a notification.
    return valid_id(*id) ? Kind::Request : Kind::Invalid;
  }
  // Without a method, only an id together with result or error makes a response; the id's type is
  // not checked here.
  if (id != message.end() && (message.contains("result") || message.contains("error"))) return Kind::Response;
  return Kind::Invalid;
}

json response(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json error(const json& id, int code, const std::string& message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", json{{"code", code}, {"message", message}}}};
}

json notification(const std::string& method, json params) {
  return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

json parse(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    throw std::invalid_argument(e.what());
  }
}

std::string dump(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace ondrel::mcp::jsonrpc
