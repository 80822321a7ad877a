// The Streamable HTTP transport at /mcp: POST carries client messages (answered as JSON, or as
// an event stream when a slow call asked for progress), GET opens the session's own stream,
// DELETE ends the session. Sessions are named by the Mcp-Session-Id header.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mcp/event_stream.h"
#include "mcp/server.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace ondrel::mcp {

class StreamableHttp {
 public:
  // Sessions idle this long (no request, no open GET stream) are forgotten when a new one starts.
  static constexpr std::chrono::hours SESSION_IDLE_LIMIT{1};

  StreamableHttp(McpServer& server, std::chrono::milliseconds keepalive) : server_(server), keepalive_(keepalive) {}

  void attach(httplib::Server& http, const std::string& path = "/mcp");
  void close_all();

 private:
  struct Channel {
    explicit Channel(std::string id) : session(std::move(id)) {}
    Session session;
    std::mutex mutex;
    std::shared_ptr<EventStream> get_stream;  // the GET stream, while one is open
    std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
  };
  // Drops sessions idle past SESSION_IDLE_LIMIT; a client that never sends DELETE costs nothing.
  void forget_idle_sessions();
  void post(const httplib::Request& req, httplib::Response& res, const std::string& raw);
  void get(const httplib::Request& req, httplib::Response& res);
  void del(const httplib::Request& req, httplib::Response& res);
  // The session named by the request, or nullptr after writing the 400/404 answer.
  std::shared_ptr<Channel> session_of(const httplib::Request& req, httplib::Response& res);

  McpServer& server_;
  std::chrono::milliseconds keepalive_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Channel>> channels_;
};

}  // namespace ondrel::mcp
