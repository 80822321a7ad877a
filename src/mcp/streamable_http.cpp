/*
 * Implements the Streamable HTTP transport on one path. A POST carries a single message or a
 * batch: an initialize creates a new channel and registers it only after it succeeds; other POSTs
 * find their channel through the Mcp-Session-Id header in `session_of`. A POST holding only
 * notifications or responses gets 202, a single slow call with a progress token is answered on an
 * event stream written by the connection's own thread, and everything else gets a JSON body. GET
 * opens the session's one server-to-client stream, and DELETE ends the session. Locks are taken as
 * `mutex_` first, then a channel's mutex; `forget_idle_sessions` holds both.
 */
#include "mcp/streamable_http.h"

#include <httplib.h>

#include "mcp/http_body.h"
#include "mcp/jsonrpc.h"
#include "util/logging.h"

namespace ondrel::mcp {
namespace {

constexpr const char* SESSION_HEADER = "Mcp-Session-Id";
constexpr const char* VERSION_HEADER = "MCP-Protocol-Version";

void json_error(httplib::Response& res, int status, int code, const std::string& message) {
  res.status = status;
  res.set_content(jsonrpc::dump(jsonrpc::error(json(), code, message)), JSON_CONTENT_TYPE);
}

bool accepts(const httplib::Request& req, const std::string& type) {
  std::string accept = req.get_header_value("Accept");
  return accept.find(type) != std::string::npos || accept.find("*/*") != std::string::npos;
}

bool is_initialize(const json& message) {
  return jsonrpc::classify(message) == jsonrpc::Kind::Request && message["method"] == "initialize";
}

}  // namespace

// Runs only when a new session is about to be registered. It skips channels with an open GET
// stream and forgets the rest once unused past `SESSION_IDLE_LIMIT`. Forgetting cancels nothing.
void StreamableHttp::forget_idle_sessions() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  for (auto it = channels_.begin(); it != channels_.end();) {
    std::lock_guard channel_lock(it->second->mutex);
    bool streaming = it->second->get_stream && !it->second->get_stream->closed();
    if (!streaming && now - it->second->last_used > SESSION_IDLE_LIMIT) {
      util::logger("mcp")->info("session {} idle for an hour; forgotten", it->first);
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
}

void StreamableHttp::close_all() {
  std::map<std::string, std::shared_ptr<Channel>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(channels_);
  }
  // Each channel's stream is closed under its own mutex, after the map has been emptied, so there
  // are never two locks held at once here.
  for (auto& [id, channel] : all) {
    std::lock_guard lock(channel->mutex);
    if (channel->get_stream) channel->get_stream->close();
    channel->session.cancel_all();
  }
}

// Errors come in order: no header gives 400, an unknown session 404, then an unsupported version
// 400. `last_used` is refreshed before the version check, so even a request rejected for its
// version keeps the session alive. An absent version header is accepted.
std::shared_ptr<StreamableHttp::Channel> StreamableHttp::session_of(const httplib::Request& req,
                                                                    httplib::Response& res) {
  std::string id = req.get_header_value(SESSION_HEADER);
  if (id.empty()) {
    json_error(res, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
    return nullptr;
  }
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it != channels_.end()) channel = it->second;
  }
  if (!channel) {
    json_error(res, 404, -32001, "Session not found");
    return nullptr;
  }
  {
    std::lock_guard lock(channel->mutex);
    channel->last_used = std::chrono::steady_clock::now();
  }
  std::string version = req.get_header_value(VERSION_HEADER);
  if (!version.empty() && !is_supported_protocol_version(version)) {
    json_error(res, 400, -32000, "Bad Request: Unsupported protocol version: " + version);
    return nullptr;
  }
  return channel;
}

void StreamableHttp::post(const httplib::Request& req, httplib::Response& res, const std::string& raw) {
  if (!accepts(req, "application/json") || !accepts(req, "text/event-stream"))
    return json_error(res, 406, -32000, "Not Acceptable: Client must accept both application/json and text/event-stream");
  std::string content_type = req.get_header_value("Content-Type");
  if (content_type.find("application/json") == std::string::npos)
    return json_error(res, 415, -32000, "Unsupported Media Type: Content-Type must be application/json");
  json body;
  try {
    body = jsonrpc::parse(raw);
  } catch (const std::exception& e) {
    return json_error(res, 400, jsonrpc::PARSE_ERROR, std::string("Parse error: ") + e.what());
  }
  bool batch = body.is_array();
  // A single message is wrapped in an array so that one loop handles both forms; `batch` still
  // decides the shape of the reply.
  json messages = batch ? body : json::array({body});
  if (messages.empty()) return json_error(res, 400, jsonrpc::INVALID_REQUEST, "Invalid Request: empty batch");
  for (const auto& m : messages)
    if (jsonrpc::classify(m) == jsonrpc::Kind::Invalid)
      return json_error(res, 400, jsonrpc::INVALID_REQUEST, "Invalid Request: not a JSON-RPC message");

  std::shared_ptr<Channel> channel;
  // The new channel is not yet in the map; it is added only once initialize succeeds.
  bool initializing = std::any_of(messages.begin(), messages.end(), is_initialize);
  if (initializing) {
    if (messages.size() > 1)
      return json_error(res, 400, jsonrpc::INVALID_REQUEST, "Invalid Request: initialize must be sent alone");
    channel = std::make_shared<Channel>(new_session_id());
  } else {
    channel = session_of(req, res);
    if (!channel) return;
  }

  bool has_request = false;
  for (const auto& m : messages) has_request = has_request || jsonrpc::classify(m) == jsonrpc::Kind::Request;
  if (!has_request) {
    // No request means no answers: notifications and responses are handled and acknowledged with
    // an empty 202.
    for (const auto& m : messages) server_.handle(channel->session, m, nullptr);
    res.status = 202;
    return;
  }

  // Only a single slow call with a progress token streams its reply. A slow call without a token,
  // or one inside a batch, blocks and is answered as JSON.
  if (!batch && server_.is_slow_call_with_progress(body)) {
    // Progress, then the answer, on an event stream that this connection's thread writes.
    res.set_header("Cache-Control", "no-cache");
    auto message = std::make_shared<json>(body);
    res.set_chunked_content_provider(
        "text/event-stream", [this, channel, message](std::size_t, httplib::DataSink& sink) {
          // The sender refers to `sink` and is valid only during this provider call. The tool
          // itself runs here, once the server begins writing the response.
          Sender send = [&sink](const json& m) {
            std::string frame = sse_frame("message", jsonrpc::dump(m));
            return sink.write(frame.data(), frame.size());
          };
          auto answer = server_.handle(channel->session, *message, send);
          if (answer && !send(*answer)) log_client_gone("event stream closed");
          sink.done();  // a cancelled call ends its stream without an answer
          return true;
        });
    return;
  }

  json answers = json::array();
  for (const auto& m : messages) {
    auto answer = server_.handle(channel->session, m, nullptr);
    if (answer) answers.push_back(std::move(*answer));
  }
  // The session is stored only when initialize returned a result; an error leaves it unregistered.
  // The id header is sent either way.
  if (initializing) {
    const json& answer = answers.at(0);
    if (answer.contains("result")) {
      forget_idle_sessions();
      std::lock_guard lock(mutex_);
      channels_[channel->session.id()] = channel;
    }
    res.set_header(SESSION_HEADER, channel->session.id());
  }
  if (answers.empty()) {  // every request of the batch was cancelled
    res.status = 202;
    return;
  }
  // A batch is answered with an array and a single message with a bare object.
  res.set_content(jsonrpc::dump(batch ? answers : answers.at(0)), JSON_CONTENT_TYPE);
}

void StreamableHttp::get(const httplib::Request& req, httplib::Response& res) {
  if (!accepts(req, "text/event-stream"))
    return json_error(res, 406, -32000, "Not Acceptable: Client must accept text/event-stream");
  auto channel = session_of(req, res);
  if (!channel) return;
  auto stream = std::make_shared<EventStream>(keepalive_);
  {
    std::lock_guard lock(channel->mutex);
    // Only one GET stream may be open per session; a stream that has already closed is simply
    // replaced.
    if (channel->get_stream && !channel->get_stream->closed())
      return json_error(res, 409, -32000, "Conflict: Only one SSE stream is allowed per session");
    channel->get_stream = stream;
  }
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream", [stream](std::size_t, httplib::DataSink& sink) { return stream->pump(sink); },
      [stream](bool) { stream->close(); });
}

void StreamableHttp::del(const httplib::Request& req, httplib::Response& res) {
  auto channel = session_of(req, res);
  if (!channel) return;
  {
    std::lock_guard lock(mutex_);
    channels_.erase(channel->session.id());
  }
  {
    std::lock_guard lock(channel->mutex);
    if (channel->get_stream) channel->get_stream->close();
  }
  // Removing the session from the map first means no new request can reach it while its stream
  // closes and its calls are cancelled.
  channel->session.cancel_all();
  res.status = 200;
}

void StreamableHttp::attach(httplib::Server& http, const std::string& path) {
  post_with_body(http, path, [this](const httplib::Request& req, httplib::Response& res, const std::string& raw) {
    post(req, res, raw);
  });
  http.Get(path, [this](const httplib::Request& req, httplib::Response& res) { get(req, res); });
  http.Delete(path, [this](const httplib::Request& req, httplib::Response& res) { del(req, res); });
  // Every other method on the path gets 405 with an Allow header listing the three supported ones.
  auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", "GET, POST, DELETE");
    json_error(res, 405, -32000, "Method not allowed.");
  };
  http.Put(path, not_allowed);
  http.Patch(path, not_allowed);
  http.Options(path, not_allowed);
}

}  // namespace ondrel::mcp
