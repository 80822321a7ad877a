// Runtime: the process-wide context (settings, layout, secret store, audit log), created once
// right after the settings are loaded and read-only afterwards.
#pragma once
#include <memory>

#include "config/settings.h"
#include "core/audit.h"
#include "core/layout.h"

namespace ondrel::core {

class SecretStore;

struct Runtime {
  config::Settings settings;
  Layout layout;
  std::shared_ptr<SecretStore> secrets;
  AuditLog audit;
};

// Builds the layout, creates the skeleton, builds the store and the log; the new runtime
// replaces any earlier one. Throws when the skeleton cannot be created.
Runtime& init(const config::Settings& settings);

// The current runtime; throws std::logic_error("runtime not initialised ...") before init.
Runtime& get_runtime();

}  // namespace ondrel::core
