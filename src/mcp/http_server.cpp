#include "mcp/http_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "mcp/health.h"
#include "mcp/http_guard.h"
#include "mcp/jsonrpc.h"
#include "mcp/sse_transport.h"
#include "mcp/streamable_http.h"
#include "util/logging.h"

namespace ondrel::mcp {
namespace {

// One thread per connection instead of httplib's fixed pool: a pool of N threads is exhausted
// by N open event streams. At the cap, accepting waits for a connection to end.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t cap) : state_(std::make_shared<State>()), cap_(cap) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(state_->mutex);
      if (state_->active >= cap_) util::logger("http")->warn("{} connections open; waiting for one to end", cap_);
      state_->cv.wait(lock, [&] { return state_->active < cap_; });
      ++state_->active;
    }
    std::thread([state = state_, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(state->mutex);
      --state->active;
      state->cv.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->active == 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t active = 0;
  };
  std::shared_ptr<State> state_;
  std::size_t cap_;
};

// The packaged library listens with a backlog of 5: a burst of connections (twenty clients
// connecting at once) overflows it and the dropped SYNs cost a second each. Linux lets a
// listening socket be given a new backlog by calling listen() again.
class Listener final : public httplib::Server {
 public:
  void widen_backlog() {
    socket_t fd = svr_sock_;
    if (fd != INVALID_SOCKET) ::listen(fd, SOMAXCONN);
  }
};

void forbid(httplib::Response& res, const std::string& message) {
  res.status = 403;
  res.set_content(jsonrpc::dump(jsonrpc::error(json(), -32000, message)), JSON_CONTENT_TYPE);
}

}  // namespace

struct HttpServer::Impl {
  Impl(McpServer& server, HttpConfig cfg)
      : config(std::move(cfg)), sse(server, config.keepalive), streamable(server, config.keepalive) {}
  HttpConfig config;
  Listener http;
  SseTransport sse;
  StreamableHttp streamable;
  int bound_port = 0;
};

HttpServer::HttpServer(McpServer& server, HttpConfig config) : impl_(std::make_unique<Impl>(server, std::move(config))) {
  auto& http = impl_->http;
  std::size_t cap = impl_->config.max_connections;
  http.new_task_queue = [cap] { return new ConnectionThreads(cap); };
  // The library's default also sets SO_REUSEPORT, which lets a second server bind the same port
  // and silently share its connections; a busy port must be an error instead.
  http.set_socket_options([](socket_t fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Bodies are capped by post_with_body (413); httplib's own limit only guards the rest.
  http.set_payload_max_length(std::numeric_limits<std::size_t>::max());
  // Answers are small and latency-bound: no Nagle delay waiting for the client's ACK.
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(1000);
  http.set_keep_alive_timeout(impl_->config.idle_connection_seconds);
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const auto& cfg = impl_->config;
    std::string host = req.get_header_value("Host");
    if (!host_allowed(cfg.host, impl_->bound_port, host)) {
      util::logger("http")->warn("refused {} {}: Host {} is not this server", req.method, req.path, host);
      forbid(res, "Forbidden: invalid Host header");
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string origin = req.get_header_value("Origin");
    if (!origin_allowed(cfg.host, origin)) {
      util::logger("http")->warn("refused {} {}: Origin {} is not allowed", req.method, req.path, origin);
      forbid(res, "Forbidden: invalid Origin header");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    util::logger("http")->error("{} {} failed: {}", req.method, req.path, what);
    res.status = 500;
    res.set_content(jsonrpc::dump(jsonrpc::error(json(), jsonrpc::INTERNAL_ERROR, what)), JSON_CONTENT_TYPE);
  });
  add_health_route(http, impl_->config.stack_root);
  impl_->sse.attach(http);
  impl_->streamable.attach(http);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::bind() {
  auto& cfg = impl_->config;
  if (cfg.port == 0) {
    impl_->bound_port = impl_->http.bind_to_any_port(cfg.host);
    if (impl_->bound_port <= 0) throw std::runtime_error("cannot listen on " + cfg.host);
  } else {
    if (!impl_->http.bind_to_port(cfg.host, cfg.port))
      throw std::runtime_error("cannot listen on " + cfg.host + ":" + std::to_string(cfg.port));
    impl_->bound_port = cfg.port;
  }
  impl_->http.widen_backlog();
}

int HttpServer::port() const { return impl_->bound_port; }

void HttpServer::run() { impl_->http.listen_after_bind(); }

void HttpServer::stop() {
  impl_->http.stop();
  impl_->sse.close_all();
  impl_->streamable.close_all();
}

}  // namespace ondrel::mcp
