/*
 * Keeps one client's protocol version, initialized flag and in-flight calls behind a single mutex.
 * Each call is keyed by its request id, so a cancellation or a departing client can reach the
 * call's `CallSlot`. `new_session_id` makes the random identifiers the transports hand out.
 */
#include "mcp/session.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace ondrel::mcp {

void Session::set_protocol_version(std::string version) {
  std::lock_guard lock(mutex_);
  protocol_version_ = std::move(version);
}

std::string Session::protocol_version() const {
  std::lock_guard lock(mutex_);
  return protocol_version_;
}

void Session::mark_initialized() {
  std::lock_guard lock(mutex_);
  initialized_ = true;
}

bool Session::initialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

bool Session::begin_call(const json& request_id, std::shared_ptr<CallSlot> slot) {
  std::lock_guard lock(mutex_);
  // The key is `id.dump()`, so the numeric id 1 and the string id "1" are different entries.
  return calls_.emplace(key(request_id), std::move(slot)).second;
}

void Session::end_call(const json& request_id) {
  std::lock_guard lock(mutex_);
  calls_.erase(key(request_id));
}

void Session::cancel_call(const json& request_id) {
  std::shared_ptr<CallSlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(key(request_id));
    if (it == calls_.end()) return;
    // The slot is copied out under the lock, and `cancel` runs after the lock is released.
    slot = it->second;
  }
  slot->cancel();
}

void Session::cancel_all() {
  std::map<std::string, std::shared_ptr<CallSlot>> calls;
  {
    std::lock_guard lock(mutex_);
    // Works on a snapshot and removes nothing; each call's own `end_call` removes its entry.
    calls = calls_;
  }
  for (auto& [id, slot] : calls) slot->cancel();
}

std::string new_session_id() {
  std::array<unsigned char, 16> bytes{};
  // `RAND_bytes` returns 1 on success. Each of the 16 bytes becomes two hex digits, high nibble
  // first, giving 32 characters.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes for a session id");
  static const char* digits = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id.push_back(digits[b >> 4]);
    id.push_back(digits[b & 15]);
  }
  return id;
}

}  // namespace ondrel::mcp
