// The SSE transport: GET /sse opens a session's event stream (first event: the endpoint to
// post to), POST /messages?session_id=... takes one message and answers 202; responses and
// notifications travel on the stream.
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
}

namespace ondrel::mcp {

class SseTransport {
 public:
  SseTransport(McpServer& server, std::chrono::milliseconds keepalive) : server_(server), keepalive_(keepalive) {}

  void attach(httplib::Server& http);
  // Closes every stream (server shutdown).
  void close_all();

 private:
  struct Channel {
    explicit Channel(std::string id) : session(std::move(id)) {}
    Session session;
    std::shared_ptr<EventStream> stream;
  };
  std::shared_ptr<Channel> find(const std::string& id);
  void drop(const std::string& id);
  // Handles one message and queues its answer on the channel's stream.
  void dispatch(const std::shared_ptr<Channel>& channel, const json& message);

  McpServer& server_;
  std::chrono::milliseconds keepalive_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Channel>> channels_;
};

}  // namespace ondrel::mcp
