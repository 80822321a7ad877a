#include "core/runtime.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "core/secrets.h"

namespace ondrel::core {
namespace {

// Every runtime ever made stays alive until the process ends, so a reference handed out by
// an earlier init never dangles when a later one (tests) replaces it.
std::mutex runtimes_mutex;
std::deque<Runtime>& runtimes() {
  static std::deque<Runtime> all;
  return all;
}
std::atomic<Runtime*> current{nullptr};

}  // namespace

Runtime& init(const config::Settings& settings) {
  Layout layout(settings.stack_root);
  layout.ensure();
  auto secrets = std::make_shared<SecretStore>(layout.secrets_file(), settings.secret_backend);
  AuditLog audit(layout.audit_log());

  const std::lock_guard lock(runtimes_mutex);
  Runtime& runtime = runtimes().emplace_back(Runtime{settings, std::move(layout), std::move(secrets), std::move(audit)});
  current.store(&runtime, std::memory_order_release);
  return runtime;
}

Runtime& get_runtime() {
  Runtime* runtime = current.load(std::memory_order_acquire);
  if (runtime == nullptr) throw std::logic_error("runtime not initialised: init() must run before any tool");
  return *runtime;
}

}  // namespace ondrel::core
