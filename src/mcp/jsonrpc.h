// JSON-RPC 2.0 framing for MCP: classifying incoming messages and building responses,
// errors and notifications. Knows nothing about tools or transports.
#pragma once
#include <string>

#include "mcp/tool.h"

namespace ondrel::mcp::jsonrpc {

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

enum class Kind { Request, Notification, Response, Invalid };

// What an incoming message is: a request has method and id, a notification a method only,
// a response (to a server request) a result or an error with an id.
Kind classify(const json& message);

// True when `id` is a valid JSON-RPC id (string or integer number).
bool valid_id(const json& id);

json response(const json& id, json result);
json error(const json& id, int code, const std::string& message);
json notification(const std::string& method, json params);

// Parses one message; throws std::invalid_argument with the parser's message on bad JSON.
json parse(const std::string& text);

// Compact UTF-8 text of a message; invalid UTF-8 is replaced, never thrown on.
std::string dump(const json& message);

}  // namespace ondrel::mcp::jsonrpc
