// The protocol engine over an in-memory session: version negotiation, methods, invalid
// messages, cancellation by notifications/cancelled.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "mcp/server.h"

namespace ondrel::mcp {
namespace {

using namespace std::chrono_literals;

class McpServerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so gate and release exist before the constructor body
  // registers a tool whose lambda captures this.
  McpServerTest() : registry(10ms), server(ServerInfo{"mcp-ondrel", "0.1.0", "Hello."}, registry) {
    ToolDecl slow;
    slow.name = "wait";
    slow.slow = true;
    // The wait tool blocks on the shared future until a test fulfils gate, which holds a call open
    // while other messages arrive. A test that starts it must set gate before the fixture goes
    // away, or the blocked thread never finishes.
    slow.call = [this](const ToolArgs&) {
      release.wait();
      return std::string("waited");
    };
    registry.add(slow);
  }
  json request(int id, const std::string& method, json params = json::object()) {
    // The id is always an integer here, and params default to an empty object.
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  }
  std::promise<void> gate;
  std::shared_future<void> release = gate.get_future().share();
  ToolRegistry registry;
  McpServer server;
  Session session{"s1"};
};

TEST_F(McpServerTest, InitializeNegotiatesTheProtocolVersion) {
  // Supported versions are echoed back, while an unknown or empty one gets 2025-11-25. The one
  // session is reused, so each initialize overwrites the version it records.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2023-01-01", "2025-11-25"}, {"", "2025-11-25"}};
  for (const auto& [asked, expected] : cases) {
    auto answer = server.handle(session, request(1, "initialize", json{{"protocolVersion", asked}}), nullptr);
    ASSERT_TRUE(answer);
    const json& result = (*answer)["result"];
    EXPECT_EQ(result["protocolVersion"], expected) << asked;
    EXPECT_EQ(result["serverInfo"]["name"], "mcp-ondrel");
    EXPECT_EQ(result["instructions"], "Hello.");
    EXPECT_EQ(session.protocol_version(), expected);
  }
}

TEST_F(McpServerTest, MethodsAndInvalidMessages) {
  // ping answers with an empty result object and echoes the request id.
  EXPECT_EQ(*server.handle(session, request(2, "ping"), nullptr), json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
  EXPECT_EQ((*server.handle(session, request(3, "tools/list"), nullptr))["result"]["tools"][0]["name"], "wait");
  // An unsupported method gets the JSON-RPC method-not-found code, and an unknown tool name in
  // tools/call gets invalid-params as a protocol error.
  EXPECT_EQ((*server.handle(session, request(4, "resources/list"), nullptr))["error"]["code"], -32601);
  EXPECT_EQ((*server.handle(session, request(5, "tools/call", json{{"name", "nope"}}), nullptr))["error"]["code"], -32602);
  // An array, a wrong jsonrpc version, an object id and a non-string method are each still
  // answered, all with the invalid-request code.
  for (const char* bad : {R"([])", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":{},"method":"ping"})",
                          R"({"jsonrpc":"2.0","method":5})"}) {
    auto answer = server.handle(session, json::parse(bad), nullptr);
    ASSERT_TRUE(answer) << bad;
    EXPECT_EQ((*answer)["error"]["code"], -32600) << bad;
  }
  // A notification gets no answer (an empty optional) but still marks the session initialized.
  EXPECT_FALSE(server.handle(session, json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), nullptr));
  EXPECT_TRUE(session.initialized());
  // A response sent by the client is absorbed without an answer.
  EXPECT_FALSE(server.handle(session, json::parse(R"({"jsonrpc":"2.0","id":9,"result":{}})"), nullptr));
}

TEST_F(McpServerTest, CancelledNotificationEndsTheWaitWithoutAnAnswer) {
  json call = request(7, "tools/call", json{{"name", "wait"}, {"arguments", json::object()}});
  // The call is slow because its tool is marked slow, but it has no progress token, so the
  // progress variant is false.
  EXPECT_TRUE(server.is_slow_call(call));
  EXPECT_FALSE(server.is_slow_call_with_progress(call));
  auto pending = std::async(std::launch::async, [&] { return server.handle(session, call, nullptr); });
  // The sleep gives the other thread time to start waiting in the tool; a cancel that arrived
  // first would find no call with id 7.
  std::this_thread::sleep_for(30ms);
  server.handle(session, json::parse(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})"),
                nullptr);
  EXPECT_EQ(pending.wait_for(2s), std::future_status::ready);
  // handle returns with no answer even though the tool is still blocked, and gate is only set
  // afterwards so that the tool's thread can finish.
  EXPECT_FALSE(pending.get());
  gate.set_value();
}

TEST_F(McpServerTest, ASlowCallAnswersWithItsText) {
  // Opening gate first lets the tool return at once on this thread.
  gate.set_value();
  json call = request(8, "tools/call", json{{"name", "wait"}, {"_meta", json{{"progressToken", "p"}}}});
  // A progressToken under params._meta is what makes the call count as slow with progress.
  call["params"]["_meta"] = json{{"progressToken", "p"}};
  EXPECT_TRUE(server.is_slow_call_with_progress(call));
  // The callback given here accepts every JSON value it is handed by returning true.
  auto answer = server.handle(session, call, [](const json&) { return true; });
  ASSERT_TRUE(answer);
  // The tool's text is wrapped as a single text content item with isError false.
  EXPECT_EQ((*answer)["result"], json::parse(R"({"content":[{"type":"text","text":"waited"}],"isError":false})"));
}

}  // namespace
}  // namespace ondrel::mcp
