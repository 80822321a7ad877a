// Keep-alive for slow tools: heartbeats only with a token, errors pass through, cancellation
// ends the wait while the work finishes, a failing sender costs the heartbeat only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "mcp/progress.h"

namespace ondrel::mcp {
namespace {

using namespace std::chrono_literals;

// A tool body that blocks until released, so tests control how long it "works".
struct Gate {
  // Set once by the test to let the blocked tool body return.
  std::promise<void> release;
  // A shared future, so the body and several waiters can all wait on the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
};

// Records the messages sent. When `fail` is set, each send throws as a closed pipe would, and
// nothing is recorded.
struct Recorder {
  std::mutex mutex;
  std::vector<json> sent;
  bool fail = false;
  std::function<bool(const json&)> sender() {
    return [this](const json& m) {
      std::lock_guard lock(mutex);
      if (fail) throw std::runtime_error("pipe closed");
      sent.push_back(m);
      return true;
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
};

// Polls every 5 ms and gives up after 1000 tries (about 5 s) without failing. The callers check
// the condition again afterwards.
void wait_until(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
}

// With a 20 ms interval, heartbeat i carries the elapsed seconds `0.02 * (i + 1)`, so the third
// carries 0.06. No heartbeat has a total.
TEST(McpProgress, HeartbeatsCarryElapsedPeriodsAndTheRussianMessage) {
  WorkerPool pool(2);
  Gate gate;
  Recorder rec;
  RequestContext ctx;
  ctx.progress_token = json("tok");
  ctx.send = rec.sender();
  auto call = std::async(std::launch::async, [&] {
    return run_with_progress(pool, "check_config", [&] { gate.released.wait(); return std::string("status: ok\n"); }, ctx,
                             20ms);
  });
  wait_until([&] { return rec.count() >= 3; });
  gate.release.set_value();
  EXPECT_EQ(call.get(), "status: ok\n");
  std::lock_guard lock(rec.mutex);
  ASSERT_GE(rec.sent.size(), 3u);
  for (std::size_t i = 0; i < rec.sent.size(); ++i) {
    const json& p = rec.sent[i]["params"];
    EXPECT_EQ(rec.sent[i]["method"], "notifications/progress");
    EXPECT_EQ(p["progressToken"], "tok");
    EXPECT_DOUBLE_EQ(p["progress"].get<double>(), 0.02 * static_cast<double>(i + 1));
    EXPECT_FALSE(p.contains("total"));
  }
  // The message is the tool name followed by a Russian "running, N s" text, where N is the elapsed
  // seconds without a fraction.
  EXPECT_EQ(progress_notification(json(7), "check_config", 40.0)["params"],
            json::parse(R"({"progressToken": 7, "progress": 40.0, "message": "check_config: выполняется, 40 с"})"));
  // In the dumped text the progress value stays a float, written as `40.0`.
  EXPECT_EQ(progress_notification(json(7), "check_config", 40.0).dump().find("\"progress\":40.0") != std::string::npos,
            true);
}

// Without a progress token, nothing is sent even though the tool outlasts several 10 ms intervals.
TEST(McpProgress, NoTokenNoNotificationsSameResult) {
  WorkerPool pool(1);
  Recorder rec;
  RequestContext ctx;
  ctx.send = rec.sender();
  std::string result = run_with_progress(pool, "t", [] { std::this_thread::sleep_for(60ms); return std::string("r"); },
                                         ctx, 10ms);
  EXPECT_EQ(result, "r");
  EXPECT_EQ(rec.count(), 0u);
}

// The tool returns before the first 1 s interval ends, so no heartbeat is due.
TEST(McpProgress, AQuickToolSendsNothing) {
  WorkerPool pool(1);
  Recorder rec;
  RequestContext ctx;
  ctx.progress_token = json(1);
  ctx.send = rec.sender();
  EXPECT_EQ(run_with_progress(pool, "t", [] { return std::string("fast"); }, ctx, 1s), "fast");
  EXPECT_EQ(rec.count(), 0u);
}

// The tool's own exception reaches the caller with its type and message intact.
TEST(McpProgress, TheToolsErrorPassesThroughUnchanged) {
  WorkerPool pool(1);
  RequestContext ctx;
  EXPECT_THROW(
      {
        try {
          run_with_progress(pool, "t", []() -> std::string { throw std::out_of_range("no such base"); }, ctx, 10ms);
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "no such base");
          throw;
        }
      },
      std::out_of_range);
}

// Cancelling after 30 ms makes the call throw `CallCancelled` while the body is still blocked. The
// body holds its own copy of the `shared_ptr`, so the gate stays alive until the body finishes on
// the pool.
TEST(McpProgress, CancellingEndsTheWaitWhileTheWorkFinishes) {
  WorkerPool pool(1);
  auto gate = std::make_shared<Gate>();
  RequestContext ctx;
  auto call = std::async(std::launch::async, [&] {
    return run_with_progress(pool, "t", [gate] {
      gate->released.wait();
      gate->finished = true;
      return std::string("late");
    }, ctx, 10ms);
  });
  std::this_thread::sleep_for(30ms);
  ctx.slot->cancel();
  EXPECT_THROW(call.get(), CallCancelled);
  EXPECT_FALSE(gate->finished);
  gate->release.set_value();
  wait_until([&] { return gate->finished.load(); });
  EXPECT_TRUE(gate->finished);
}

// Every send throws, yet the call still returns the tool's result.
TEST(McpProgress, AFailingSenderEndsTheHeartbeatNotTheCall) {
  WorkerPool pool(1);
  Recorder rec;
  rec.fail = true;
  RequestContext ctx;
  ctx.progress_token = json("t");
  ctx.send = rec.sender();
  EXPECT_EQ(run_with_progress(pool, "t", [] { std::this_thread::sleep_for(80ms); return std::string("done"); }, ctx,
                              10ms),
            "done");
  EXPECT_EQ(rec.count(), 0u);
}

TEST(McpProgress, ThePoolRunsSeveralCallsAtOnce) {
  WorkerPool pool(4);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      RequestContext ctx;
      return run_with_progress(pool, "t", [&] {
        int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
        wait_until([&] { return peak.load() == 4; });
        --running;
        return std::string("ok");
      }, ctx, 1s);
    }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), "ok");
  EXPECT_EQ(peak.load(), 4);
}

}  // namespace
}  // namespace ondrel::mcp
