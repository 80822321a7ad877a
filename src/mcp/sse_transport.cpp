/*
 * Serves the SSE transport. A GET opens a channel, which pairs a new `Session` with an
 * `EventStream`, and registers it under the session id. POSTs look the channel up by the
 * session_id query parameter. `dispatch` runs the message through the server and pushes the answer
 * and any notifications onto that channel's stream, so the POST itself only returns 202. When the
 * GET connection ends, `drop` removes the channel, closes its stream and cancels its calls;
 * `close_all` does the same for every channel at shutdown.
 */
#include "mcp/sse_transport.h"

#include <httplib.h>

#include <thread>

#include "mcp/http_body.h"
#include "mcp/jsonrpc.h"
#include "util/logging.h"

namespace ondrel::mcp {
namespace {

void plain_error(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

}  // namespace

std::shared_ptr<SseTransport::Channel> SseTransport::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second;
}

// Called from the release callback of the GET response. An id that is already gone returns at
// once, so a repeated drop is harmless.
void SseTransport::drop(const std::string& id) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    channel = it->second;
    channels_.erase(it);
  }
  channel->stream->close();
  // The client went away: nobody waits for the answers of its calls any more.
  channel->session.cancel_all();
  util::logger("sse")->debug("session {} closed", id);
}

void SseTransport::close_all() {
  std::map<std::string, std::shared_ptr<Channel>> all;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the map under the lock; closing and cancelling then happen without holding
    // it.
    all.swap(channels_);
  }
  for (auto& [id, channel] : all) {
    channel->stream->close();
    channel->session.cancel_all();
  }
}

void SseTransport::dispatch(const std::shared_ptr<Channel>& channel, const json& message) {
  auto stream = channel->stream;
  // Progress notifications and the final answer both go out as "message" events on the stream.
  // `push` returning false means the stream can no longer deliver.
  Sender send = [stream](const json& m) { return stream->push(sse_frame("message", jsonrpc::dump(m))); };
  auto answer = server_.handle(channel->session, message, send);
  if (answer && !send(*answer)) log_client_gone("event stream closed");
}

void SseTransport::attach(httplib::Server& http) {
  http.Get("/sse", [this](const httplib::Request&, httplib::Response& res) {
    // The endpoint event is queued before the channel is registered and the stream pumped, so it
    // is the first event the client reads.
    auto channel = std::make_shared<Channel>(new_session_id());
    channel->stream = std::make_shared<EventStream>(keepalive_);
    std::string id = channel->session.id();
    channel->stream->push(sse_frame("endpoint", "/messages?session_id=" + id));
    {
      std::lock_guard lock(mutex_);
      channels_[id] = channel;
    }
    util::logger("sse")->debug("session {} opened", id);
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    auto stream = channel->stream;
    // The connection thread pumps queued frames into the response, and the release callback drops
    // the channel when the connection ends.
    res.set_chunked_content_provider(
        "text/event-stream", [stream](std::size_t, httplib::DataSink& sink) { return stream->pump(sink); },
        [this, id](bool) { drop(id); });
  });

  auto post = [this](const httplib::Request& req, httplib::Response& res, const std::string& body) {
    std::string id = req.get_param_value("session_id");
    // Checked in order: a missing session_id gives 400, an unknown one 404, an unparseable body or
    // non-JSON-RPC message 400.
    if (id.empty()) return plain_error(res, 400, "session_id is required");
    auto channel = find(id);
    if (!channel) return plain_error(res, 404, "Could not find session");
    json message;
    try {
      message = jsonrpc::parse(body);
    } catch (const std::exception& e) {
      return plain_error(res, 400, std::string("Could not parse message: ") + e.what());
    }
    if (jsonrpc::classify(message) == jsonrpc::Kind::Invalid) return plain_error(res, 400, "Invalid JSON-RPC message");
    // The detached thread holds its own reference to the channel, so the channel stays alive after
    // `drop` removes it from the map.
    if (server_.is_slow_call(message)) {
      // A slow call must not hold this connection: its answer comes on the stream.
      std::thread([this, channel, message] { dispatch(channel, message); }).detach();
    } else {
      dispatch(channel, message);
    }
    // No body: a client that discards the body of a 202 unread would otherwise lose the
    // connection with it (and reconnect for its next message).
    res.status = 202;
  };
  // Both the bare path and the trailing-slash form are accepted.
  post_with_body(http, "/messages", post);
  post_with_body(http, "/messages/", post);
}

}  // namespace ondrel::mcp
