/*
 * Serves MCP over line-delimited standard streams. `serve_stdio` reads one line at a time, answers
 * unparseable lines with a parse error, and hands each message to the server. Slow tool calls go
 * to detached threads, so the loop keeps reading cancellations and other requests meanwhile. Every
 * answer and notification goes through one shared `LineWriter`, whose mutex keeps lines from
 * concurrent threads whole. `claim_stdio` is meant to run first: it moves the protocol onto
 * private duplicates of descriptors 0 and 1, so that stray output from the rest of the process
 * cannot corrupt the stream.
 */
#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mcp/jsonrpc.h"
#include "util/logging.h"

namespace ondrel::mcp {
namespace {

// Writes whole lines under a mutex and remembers the text of the last write error for logging.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  bool write(const json& message) {
    std::string line = jsonrpc::dump(message);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fflush(out_) != 0) {
      // errno is read immediately after the failing call, before anything else can change it.
      error_ = std::strerror(errno);
      return false;
    }
    return true;
  }
  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::FILE* out_;
  std::mutex mutex_;
  std::string error_;
};

}  // namespace

void serve_stdio(McpServer& server, std::FILE* in, std::FILE* out) {
  auto writer = std::make_shared<LineWriter>(out);
  // The writer and session are shared pointers, so detached call threads keep them alive after
  // `serve_stdio` returns.
  auto session = std::make_shared<Session>(new_session_id());
  Sender send = [writer](const json& m) { return writer->write(m); };
  auto dispatch = [&server, writer, session, send](const json& message) {
    auto answer = server.handle(*session, message, send);
    if (answer && !writer->write(*answer)) log_client_gone(writer->error());
  };
  char* buffer = nullptr;
  std::size_t capacity = 0;
  ssize_t length = 0;
  // `getline` grows `buffer` as needed; the length includes the newline. The loop ends on end of
  // file or a read error.
  while ((length = ::getline(&buffer, &capacity, in)) >= 0) {
    std::string line(buffer, static_cast<std::size_t>(length));
    // Lines holding only spaces, tabs or carriage returns are skipped without any answer.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    json message;
    try {
      message = jsonrpc::parse(line);
    } catch (const std::exception& e) {
      // The id of an unparseable line cannot be known, so the error carries a null id.
      writer->write(jsonrpc::error(json(), jsonrpc::PARSE_ERROR, std::string("Parse error: ") + e.what()));
      continue;
    }
    if (server.is_slow_call(message)) {
      std::thread([dispatch, message] { dispatch(message); }).detach();
    } else {
      dispatch(message);
    }
  }
  std::free(buffer);
  util::logger("stdio")->debug("standard input closed");
}

std::pair<std::FILE*, std::FILE*> claim_stdio() {
  // Flushed before fd 1 is redirected, so output already buffered reaches the original
  // destination.
  std::fflush(stdout);
  int in_fd = ::dup(0);
  int out_fd = ::dup(1);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in_fd < 0 || out_fd < 0 || null_fd < 0) throw std::runtime_error(std::string("cannot set up stdio: ") + std::strerror(errno));
  ::fcntl(in_fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(out_fd, F_SETFD, FD_CLOEXEC);
  // fd 0 now reads /dev/null and fd 1 writes to standard error. The protocol keeps its own
  // descriptors, which are marked close-on-exec so that child processes do not inherit them.
  if (::dup2(null_fd, 0) < 0 || ::dup2(2, 1) < 0) throw std::runtime_error(std::string("cannot set up stdio: ") + std::strerror(errno));
  ::close(null_fd);
  // The streams take over the duplicated descriptors; closing a stream closes its descriptor.
  std::FILE* in = ::fdopen(in_fd, "r");
  std::FILE* out = ::fdopen(out_fd, "w");
  if (!in || !out) throw std::runtime_error(std::string("cannot set up stdio: ") + std::strerror(errno));
  return {in, out};
}

}  // namespace ondrel::mcp
