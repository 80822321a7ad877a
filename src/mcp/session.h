// One client connection's protocol state: the negotiated protocol version and the calls in
// flight, so that notifications/cancelled (or the client going away) can reach their waiters.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mcp/progress.h"
#include "mcp/tool.h"

namespace ondrel::mcp {

class Session {
 public:
  explicit Session(std::string id = {}) : id_(std::move(id)) {}

  const std::string& id() const { return id_; }

  void set_protocol_version(std::string version);
  std::string protocol_version() const;
  void mark_initialized();
  bool initialized() const;

  // Registers an in-flight request; returns false when its id is already in flight.
  bool begin_call(const json& request_id, std::shared_ptr<CallSlot> slot);
  void end_call(const json& request_id);
  // Cancels the in-flight request with that id, if any.
  void cancel_call(const json& request_id);
  // Cancels every in-flight request (the client went away).
  void cancel_all();

 private:
  static std::string key(const json& id) { return id.dump(); }
  std::string id_;
  mutable std::mutex mutex_;
  std::string protocol_version_;
  bool initialized_ = false;
  std::map<std::string, std::shared_ptr<CallSlot>> calls_;
};

// A fresh random session id (32 hex digits from the OS random source).
std::string new_session_id();

}  // namespace ondrel::mcp
