/*
 * Registers POST handlers that read the body through httplib's content reader and stop at
 * MAX_BODY_BYTES, answering 413 with Connection: close when a declared or streamed size passes the
 * cap and 400 when reading fails.
 */
#include "mcp/http_body.h"

#include <httplib.h>

#include <limits>

namespace ondrel::mcp {
namespace {

void too_large(httplib::Response& res) {
  res.status = 413;
  // The connection is closed because the rest of the body is left unread.
  res.set_header("Connection", "close");
  res.set_content("Payload Too Large: the request body exceeds " + std::to_string(MAX_BODY_BYTES) + " bytes",
                  "text/plain");
}

}  // namespace

void post_with_body(httplib::Server& http, const std::string& pattern, BodyHandler handler) {
  http.Post(pattern, [handler](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
    if (req.has_header("Content-Length")) {
      // Refused before reading: a declared length over the cap is never buffered.
      auto length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
      if (length > MAX_BODY_BYTES) return too_large(res);
    }
    std::string body;
    bool over = false;
    bool complete = reader([&](const char* data, std::size_t size) {
      // The check runs before appending, so the body never grows past the cap; returning false
      // stops the reader.
      if (body.size() + size > MAX_BODY_BYTES) {
        over = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    if (over) return too_large(res);
    if (!complete) {
      res.status = 400;
      res.set_header("Connection", "close");
      res.set_content("Bad Request: the request body could not be read", "text/plain");
      return;
    }
    handler(req, res, body);
  });
  http.Post(pattern, [handler](const httplib::Request& req, httplib::Response& res) { handler(req, res, req.body); });
}

}  // namespace ondrel::mcp
