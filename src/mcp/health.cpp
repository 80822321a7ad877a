/*
 * Builds the fixed health answer and serves it as JSON on GET /health.
 */
#include "mcp/health.h"

#include <httplib.h>

#include "mcp/http_body.h"

#include "mcp/tool.h"

namespace ondrel::mcp {

std::string health_body(const std::string& stack_root) {
  return json{{"status", "ok"}, {"server", "mcp-ondrel"}, {"stack_root", stack_root}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

void add_health_route(httplib::Server& http, const std::string& stack_root) {
  // Built once at registration and captured by value; every request reuses it.
  std::string body = health_body(stack_root);
  http.Get("/health", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, JSON_CONTENT_TYPE);
  });
}

}  // namespace ondrel::mcp
