// GET /health: liveness only; touches no file and needs no MCP connection.
#pragma once
#include <string>

namespace httplib {
class Server;
}

namespace ondrel::mcp {

// {"status": "ok", "server": "mcp-ondrel", "stack_root": "<absolute path>"}, compact.
std::string health_body(const std::string& stack_root);

// Answers GET /health with 200 and health_body as application/json.
void add_health_route(httplib::Server& http, const std::string& stack_root);

}  // namespace ondrel::mcp
