// Keep-alive for slow tools: the tool runs on a worker pool while the request thread waits,
// sending notifications/progress every interval when the client gave a progressToken.
// Cancellation (or a vanished client) ends the wait at once; the work still finishes.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mcp/tool.h"

namespace ondrel::mcp {

// The heartbeat period of a production server.
inline constexpr std::chrono::milliseconds INTERVAL{20000};

class WorkerPool;
struct RequestContext;

// One in-flight call: completion and cancellation meet here, so a waiter wakes for either.
class CallSlot {
 public:
  // Marks the call cancelled and wakes its waiter; idempotent.
  void cancel();
  bool cancelled() const;

 private:
  friend std::string run_with_progress(WorkerPool&, const std::string&, std::function<std::string()>,
                                       RequestContext&, std::chrono::milliseconds);
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool cancelled_ = false;
  std::string result_;
  std::exception_ptr error_;
};

// What the framework hands a call besides its arguments.
struct RequestContext {
  // The client's progressToken, when it gave one; progress is sent only then.
  std::optional<json> progress_token;
  // Sends one notification to the client; false (or an exception) when it could not.
  std::function<bool(const json& notification)> send;
  // Shared with the session so notifications/cancelled can reach the waiter.
  std::shared_ptr<CallSlot> slot = std::make_shared<CallSlot>();
};

// The wait for a call was cancelled; no answer is to be sent.
class CallCancelled : public std::runtime_error {
 public:
  CallCancelled() : std::runtime_error("call cancelled") {}
};

// Threads created on demand up to a maximum; further tasks queue. Joins its threads on
// destruction (a cancelled call's tool still finishes first).
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  bool stopping_ = false;
};

// The progress notification of one heartbeat: progress = elapsed seconds, no total.
json progress_notification(const json& token, const std::string& tool_name, double elapsed_seconds);

// Runs `call` on the pool and waits; with a progress token and a sender, sends a notification
// every `interval`. Returns the tool's text or rethrows its exception; throws CallCancelled
// when the slot is cancelled first.
std::string run_with_progress(WorkerPool& pool, const std::string& tool_name, std::function<std::string()> call,
                              RequestContext& ctx, std::chrono::milliseconds interval);

// Refuses to wrap a declaration that already has a parameter named ctx.
void check_wrappable(const ToolDecl& decl);

}  // namespace ondrel::mcp
