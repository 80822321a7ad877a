// DNS-rebinding protection: which Host and Origin headers an HTTP request may carry, given the
// address and port the server is bound to.
#pragma once
#include <string>

namespace ondrel::mcp {

// True when the bind address accepts connections on every interface (0.0.0.0, ::, empty).
bool is_wildcard_address(const std::string& bind_host);
// True for localhost, 127.0.0.0/8 and ::1 (brackets allowed).
bool is_loopback_name(const std::string& host);

// Host must name the bind address (or any loopback name when bound to loopback), with the
// bound port or no port; any Host is accepted when bound to a wildcard address.
bool host_allowed(const std::string& bind_host, int port, const std::string& host_header);

// Origin is absent (empty) or an http(s) origin on a loopback host or the bind address.
bool origin_allowed(const std::string& bind_host, const std::string& origin_header);

}  // namespace ondrel::mcp
