/*
 * Queues SSE frames under a mutex and lets the connection thread drain them in batches, waking on
 * a condition variable when a frame arrives, the stream closes or the keep-alive period passes.
 */
#include "mcp/event_stream.h"

#include <httplib.h>

namespace ondrel::mcp {

std::string sse_frame(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

bool EventStream::push(std::string frame) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    frames_.push_back(std::move(frame));
  }
  cv_.notify_all();
  return true;
}

void EventStream::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventStream::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool EventStream::pump(httplib::DataSink& sink) {
  std::deque<std::string> batch;
  bool ending = false;
  {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, keepalive_, [this] { return closed_ || !frames_.empty(); });
    // Swapping empties the queue in one step, so frames pushed while this batch is written wait
    // for the next round.
    batch.swap(frames_);
    ending = closed_;
  }
  if (batch.empty() && !ending) batch.push_back(": keep-alive\n\n");
  for (const auto& frame : batch) {
    if (!sink.write(frame.data(), frame.size())) {
      close();
      return false;
    }
  }
  if (ending) sink.done();
  return true;
}

}  // namespace ondrel::mcp
