// The HTTP listener of serve mode: /health, the SSE transport (/sse, /messages) and Streamable
// HTTP (/mcp) on one port. Every connection gets its own thread (up to a generous cap), so open
// event streams never starve other requests; Host and Origin are checked on every request and
// bodies over MAX_BODY_BYTES are refused with 413.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "mcp/http_body.h"
#include "mcp/server.h"

namespace ondrel::mcp {

inline constexpr std::chrono::milliseconds SSE_KEEPALIVE{15000};

struct HttpConfig {
  std::string host = "127.0.0.1";
  int port = 8772;  // 0: any free port (tests)
  std::string stack_root;
  std::chrono::milliseconds keepalive = SSE_KEEPALIVE;
  std::size_t max_connections = 1024;
  // How long an idle keep-alive connection is held open (stop() waits for these too).
  int idle_connection_seconds = 5;
};

class HttpServer {
 public:
  HttpServer(McpServer& server, HttpConfig config);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; throws std::runtime_error when the address cannot be bound.
  void bind();
  // The bound port (after bind).
  int port() const;
  // Accepts and serves until stop(); returns then.
  void run();
  // Ends run(): closes the listener and every open stream. Safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondrel::mcp
