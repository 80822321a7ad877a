// An outgoing server-sent-event stream: frames queue here from any thread and are written by
// the connection's own thread; an idle stream gets a comment line every keep-alive period.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace httplib {
class DataSink;
}

namespace ondrel::mcp {

// One SSE frame: "event: <event>\ndata: <data>\n\n" (data must hold no newline).
std::string sse_frame(const std::string& event, const std::string& data);

class EventStream {
 public:
  explicit EventStream(std::chrono::milliseconds keepalive) : keepalive_(keepalive) {}

  // Queues a frame; false when the stream is already closed.
  bool push(std::string frame);
  // Ends the stream: the writer finishes what is queued and stops; pushes fail from now on.
  void close();
  bool closed() const;

  // One round of the writer (called by the connection thread): waits for frames, writes them,
  // or writes a keep-alive comment after an idle period. Returns false when the client is gone.
  bool pump(httplib::DataSink& sink);

 private:
  std::chrono::milliseconds keepalive_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  bool closed_ = false;
};

}  // namespace ondrel::mcp
