// DNS-rebinding protection: Host and Origin tables for loopback, specific and wildcard binds.
#include <gtest/gtest.h>

#include "mcp/http_guard.h"

namespace ondrel::mcp {
namespace {

TEST(McpHttpGuard, Host) {
  struct Case {
    std::string bind;
    std::string host;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:8772", true},
      {"127.0.0.1", "localhost:8772", true},
      {"127.0.0.1", "LOCALHOST:8772", true},
      {"127.0.0.1", "[::1]:8772", true},
      {"127.0.0.1", "localhost", true},
      {"localhost", "127.0.0.1:8772", true},
      {"127.0.0.1", "localhost:8773", false},
      {"127.0.0.1", "evil.example.com:8772", false},
      {"127.0.0.1", "evil.example.com", false},
      {"127.0.0.1", "localhost.evil.com:8772", false},
      {"127.0.0.1", "127.0.0.1.nip.io:8772", false},
      {"127.0.0.1", "", false},
      {"127.0.0.1", "localhost:87a2", false},
      {"127.0.0.1", "localhost:8772/x", false},
      {"10.1.2.3", "10.1.2.3:8772", true},
      {"10.1.2.3", "localhost:8772", false},
      {"0.0.0.0", "anything.example:1", true},
      {"::", "whatever", true},
  };
  for (const auto& c : cases) EXPECT_EQ(host_allowed(c.bind, 8772, c.host), c.allowed) << c.bind << " / " << c.host;
}

TEST(McpHttpGuard, Origin) {
  struct Case {
    std::string bind;
    std::string origin;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", "", true},
      {"127.0.0.1", "http://localhost:3000", true},
      {"127.0.0.1", "https://127.0.0.1", true},
      {"127.0.0.1", "http://[::1]:8772", true},
      {"127.0.0.1", "http://evil.example.com", false},
      {"127.0.0.1", "null", false},
      {"127.0.0.1", "file://", false},
      {"127.0.0.1", "http://localhost.evil.com", false},
      {"10.1.2.3", "http://10.1.2.3:8772", true},
      {"0.0.0.0", "http://evil.example.com", false},
      {"0.0.0.0", "http://localhost:5173", true},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.bind, c.origin), c.allowed) << c.bind << " / " << c.origin;
}

}  // namespace
}  // namespace ondrel::mcp
