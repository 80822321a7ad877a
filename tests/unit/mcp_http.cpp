// The HTTP listener in-process: open event streams do not starve other requests, idle streams
// get keep-alive comments, and a stream's session ends with its connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "mcp/http_server.h"

namespace ondrel::mcp {
namespace {

using namespace std::chrono_literals;

// A raw client connection: sends a request and reads what arrives within a deadline.
class RawConnection {
 public:
  // Connects to the loopback port. The 100 ms receive timeout makes each `read` return regularly,
  // so `read_until` can check its deadline.
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
    timeval tv{0, 100 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { ::close(fd_); }
  void send(const std::string& text) { ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  // Reads until `needle` appears or the deadline passes; returns everything read so far.
  std::string read_until(const std::string& needle, std::chrono::milliseconds deadline = 5s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (received_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) received_.append(buf, static_cast<std::size_t>(n));
      if (n == 0) break;
    }
    return received_;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

// A minimal request whose Host carries the bound port, so the host check accepts it.
std::string get(int port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

class McpHttpTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which `port()` reports after `bind`. Binding before
  // the thread starts keeps that port known to the tests. Keep-alives are sent every 50 ms.
  void SetUp() override {
    HttpConfig config;
    config.port = 0;
    config.stack_root = "/srv/stack";
    config.keepalive = 50ms;
    config.idle_connection_seconds = 1;
    http = std::make_unique<HttpServer>(server, config);
    http->bind();
    runner = std::thread([this] { http->run(); });
  }
  // Stops the listener and then joins it, so `run` returns before the server objects are
  // destroyed.
  void TearDown() override {
    http->stop();
    runner.join();
  }
  ToolRegistry registry;
  McpServer server{ServerInfo{}, registry};
  std::unique_ptr<HttpServer> http;
  std::thread runner;
};

// Opens 48 event streams and holds them all open. Each must receive its endpoint event carrying a
// session id, and `/health` must still be answered after that.
TEST_F(McpHttpTest, OpenStreamsDoNotStarveOtherRequests) {
  // More open streams than any fixed pool this library would size for two cores.
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 48; ++i) {
    streams.push_back(std::make_unique<RawConnection>(http->port()));
    streams.back()->send(get(http->port(), "/sse"));
  }
  for (auto& s : streams) EXPECT_NE(s->read_until("event: endpoint").find("/messages?session_id="), std::string::npos);
  RawConnection health(http->port());
  health.send(get(http->port(), "/health"));
  std::string answer = health.read_until("}");
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"({"status":"ok","server":"mcp-ondrel","stack_root":"/srv/stack"})"), std::string::npos);
}

// An idle stream must receive the endpoint event and then a `: keep-alive` comment, and the
// response must carry no `Content-Encoding` header.
TEST_F(McpHttpTest, IdleStreamsGetKeepAliveComments) {
  RawConnection stream(http->port());
  stream.send(get(http->port(), "/sse"));
  std::string text = stream.read_until(": keep-alive\n\n");
  EXPECT_NE(text.find("event: endpoint"), std::string::npos);
  EXPECT_NE(text.find(": keep-alive\n\n"), std::string::npos);
  EXPECT_EQ(text.find("Content-Encoding"), std::string::npos);
}

// The stream is closed when the inner scope ends. POSTs to its session are then retried, up to 100
// times 20 ms apart, until the server answers 404.
TEST_F(McpHttpTest, ASessionEndsWithItsStream) {
  std::string session;
  {
    RawConnection stream(http->port());
    stream.send(get(http->port(), "/sse"));
    std::string text = stream.read_until("\n\n", 5s);
    text = stream.read_until("session_id=");
    auto at = text.find("session_id=");
    ASSERT_NE(at, std::string::npos);
    // `session_id=` is 11 characters, and the id after it is taken as 32 characters.
    session = text.substr(at + 11, 32);
  }
  // The closed stream is noticed at the next write (a keep-alive at the latest).
  std::string status;
  for (int i = 0; i < 100; ++i) {
    RawConnection post(http->port());
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    post.send("POST /messages?session_id=" + session + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http->port()) +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // `HTTP/1.1 404` is exactly 12 characters, so the cut keeps only the status part of the first
    // line.
    status = post.read_until("\r\n").substr(0, 12);
    if (status == "HTTP/1.1 404") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, "HTTP/1.1 404");
}

}  // namespace
}  // namespace ondrel::mcp
