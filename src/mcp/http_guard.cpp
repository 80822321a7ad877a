/*
 * Decides from the bind address which Host and Origin header values a request may carry. Both
 * checks parse the authority with split_authority, which lower-cases the host and strips IPv6
 * brackets, then compare it with the bind address, treating loopback names as equal when both
 * sides are loopback. A wildcard bind lets any Host through but still limits Origin to loopback
 * hosts.
 */
#include "mcp/http_guard.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace ondrel::mcp {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string strip_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

struct Authority {
  std::string host;  // lower case, brackets removed
  std::optional<int> port;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port"; nullopt when malformed.
std::optional<Authority> split_authority(const std::string& text) {
  if (text.empty()) return std::nullopt;
  Authority a;
  std::string rest;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    a.host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    auto colon = text.find(':');
    // A second colon without brackets is refused, so a bare IPv6 address such as ::1 is malformed
    // here.
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) return std::nullopt;
    a.host = text.substr(0, colon);
    rest = colon == std::string::npos ? "" : text.substr(colon);
  }
  if (a.host.empty()) return std::nullopt;
  for (unsigned char c : a.host)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '_')) return std::nullopt;
  if (!rest.empty()) {
    // rest is the colon plus one to five digits, so a port parses to at most 99999; the caller
    // compares it with the bound port.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    int port = 0;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return std::nullopt;
      port = port * 10 + (rest[i] - '0');
    }
    a.port = port;
  }
  a.host = lower(a.host);
  return a;
}

bool names_bind_address(const std::string& bind_host, const std::string& host) {
  if (is_loopback_name(bind_host) && is_loopback_name(host)) return true;
  return lower(strip_brackets(bind_host)) == host;
}

}  // namespace

bool is_wildcard_address(const std::string& bind_host) {
  std::string h = strip_brackets(bind_host);
  return h.empty() || h == "0.0.0.0" || h == "::";
}

bool is_loopback_name(const std::string& host) {
  std::string h = lower(strip_brackets(host));
  if (h == "localhost" || h == "::1") return true;
  if (h.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

bool host_allowed(const std::string& bind_host, int port, const std::string& host_header) {
  if (is_wildcard_address(bind_host)) return true;
  auto authority = split_authority(host_header);
  if (!authority) return false;
  // A Host without a port is accepted; one with a different port is refused.
  if (authority->port && *authority->port != port) return false;
  return names_bind_address(bind_host, authority->host);
}

bool origin_allowed(const std::string& bind_host, const std::string& origin_header) {
  if (origin_header.empty()) return true;
  std::string origin = lower(origin_header);
  std::string rest;
  if (origin.rfind("http://", 0) == 0) rest = origin.substr(7);
  else if (origin.rfind("https://", 0) == 0) rest = origin.substr(8);
  else return false;
  // One trailing slash is tolerated; a path beyond it makes split_authority fail on the slash.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  auto authority = split_authority(rest);
  if (!authority) return false;
  if (is_loopback_name(authority->host)) return true;
  return !is_wildcard_address(bind_host) && lower(strip_brackets(bind_host)) == authority->host;
}

}  // namespace ondrel::mcp
