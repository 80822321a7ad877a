// Process-wide logging: every record is one line on standard error,
// "2025-03-01 14:05:09,123 INFO component: message", from the first moment on.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace ondrel::util {

// Installs the standard-error sink and the line format; level INFO. Idempotent.
void init_logging();

// Sets the level by name: DEBUG, INFO, WARNING (WARN), ERROR, CRITICAL (FATAL); anything else is INFO.
void set_log_level(std::string_view name);

// The logger of one component (created on first use, sharing the one sink).
std::shared_ptr<spdlog::logger> logger(const std::string& component);

}  // namespace ondrel::util
