/*
 * Runs a tool call on a worker thread while the request thread waits on the call's CallSlot, which
 * the worker fills with a result or exception and cancel() can flag from another thread. With a
 * progress token and sender, the waiter wakes every interval to send a notification outside the
 * lock; a failed send turns the heartbeat off without ending the call. WorkerPool grows threads on
 * demand to its cap and drains its queue before joining them.
 */
#include "mcp/progress.h"

#include <cmath>

#include "util/logging.h"

namespace ondrel::mcp {

void CallSlot::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool CallSlot::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// A cap of zero is raised to one so submitted tasks still get a thread to run on.
WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  // A new thread only when nobody is idle to take the task and the cap allows one.
  if (idle_ < tasks_.size() && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
  cv_.notify_one();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    // Reached only when stopping_ is set and the queue is empty; queued tasks still run before the
    // thread exits.
    if (tasks_.empty()) return;  // stopping and drained
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

json progress_notification(const json& token, const std::string& tool_name, double elapsed_seconds) {
  auto whole = static_cast<long long>(std::floor(elapsed_seconds));
  return json{{"jsonrpc", "2.0"},
              {"method", "notifications/progress"},
              {"params",
               json{{"progressToken", token},
                    {"progress", elapsed_seconds},
                    {"message", tool_name + ": выполняется, " + std::to_string(whole) + " с"}}}};
}

std::string run_with_progress(WorkerPool& pool, const std::string& tool_name, std::function<std::string()> call,
                              RequestContext& ctx, std::chrono::milliseconds interval) {
  // The context's slot is shared with the session so cancellation can reach this wait; a fresh one
  // is made when the context has none.
  std::shared_ptr<CallSlot> slot = ctx.slot ? ctx.slot : std::make_shared<CallSlot>();
  // The task holds the slot by shared pointer, so it can finish and store its result after this
  // function has thrown CallCancelled.
  pool.submit([slot, call = std::move(call)] {
    std::string result;
    std::exception_ptr error;
    try {
      result = call();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(slot->mutex_);
      slot->done_ = true;
      slot->result_ = std::move(result);
      slot->error_ = error;
    }
    slot->cv_.notify_all();
  });

  bool heartbeat = ctx.progress_token.has_value() && static_cast<bool>(ctx.send);
  long long beats = 0;
  auto next = std::chrono::steady_clock::now() + interval;
  auto finished = [&] { return slot->done_ || slot->cancelled_; };
  std::unique_lock lock(slot->mutex_);
  for (;;) {
    if (heartbeat) {
      slot->cv_.wait_until(lock, next, finished);
    } else {
      slot->cv_.wait(lock, finished);
    }
    // Cancellation wins only while the call has not finished; a result that arrived first is still
    // returned.
    if (slot->cancelled_ && !slot->done_) throw CallCancelled();
    if (slot->done_) break;
    if (std::chrono::steady_clock::now() < next) continue;  // spurious wake-up
    // The figure counts heartbeat periods, not measured time.
    ++beats;
    next += interval;
    // Example: with a 20 s interval the third beat reports 60.0 seconds, however late the wake-up
    // was.
    double elapsed = static_cast<double>(beats) * std::chrono::duration<double>(interval).count();
    lock.unlock();
    std::string failure;
    try {
      if (!ctx.send(progress_notification(*ctx.progress_token, tool_name, elapsed))) failure = "client gone";
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      util::logger("progress")->debug("progress notification failed for {}: {}", tool_name, failure);
      heartbeat = false;
    }
    lock.lock();
  }
  if (slot->error_) std::rethrow_exception(slot->error_);
  return slot->result_;
}

void check_wrappable(const ToolDecl& decl) {
  for (const auto& p : decl.params)
    if (p.name == "ctx") throw std::invalid_argument(decl.name + " already has a 'ctx' parameter");
}

}  // namespace ondrel::mcp
