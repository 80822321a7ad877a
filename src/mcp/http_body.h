// Request bodies with a fixed cap: anything longer is refused with 413 whether it came with a
// Content-Length or chunked.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace httplib {
class Server;
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace ondrel::mcp {

inline constexpr std::size_t MAX_BODY_BYTES = 8 * 1024 * 1024;

// The content type of every JSON answer. With the charset parameter the packaged library does
// not compress the answer (it compresses plain "application/json", brotli at its highest
// quality: a millisecond of CPU for a few hundred bytes, on every call).
inline constexpr const char* JSON_CONTENT_TYPE = "application/json; charset=utf-8";

// Handles a POST whose body has been read in full (at most MAX_BODY_BYTES).
using BodyHandler = std::function<void(const httplib::Request&, httplib::Response&, const std::string& body)>;

// Registers POST `pattern` (with and without a body) so that `handler` gets the capped body.
void post_with_body(httplib::Server& http, const std::string& pattern, BodyHandler handler);

}  // namespace ondrel::mcp
