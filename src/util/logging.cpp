/*
 * Sets up one shared standard-error sink with a fixed line pattern and hands out named spdlog
 * loggers that all write to it. g_mutex guards the sink and the current level. set_log_level
 * reaches existing loggers through spdlog's registry and loggers created later through g_level.
 */
#include "util/logging.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace ondrel::util {
namespace {

// spdlog's own level names are lower case and say "warning"/"critical" differently; ours
// are the classic upper-case ones.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // Fills the %L flag of the pattern with the upper-case level name.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
      // trace has no name of its own and prints as DEBUG.
      case spdlog::level::debug: return "DEBUG";
      case spdlog::level::info: return "INFO";
      case spdlog::level::warn: return "WARNING";
      case spdlog::level::err: return "ERROR";
      case spdlog::level::critical: return "CRITICAL";
      default: return "INFO";
    }
  }
};

std::mutex g_mutex;
spdlog::sink_ptr g_sink;
spdlog::level::level_enum g_level = spdlog::level::info;

// The caller must hold g_mutex; the sink and its formatter are created once, on the first call.
spdlog::sink_ptr sink_locked() {
  if (!g_sink) {
    g_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelFlag>('L');
    // %e is the milliseconds after the comma, %n is the logger name and %v is the message.
    formatter->set_pattern("%Y-%m-%d %H:%M:%S,%e %L %n: %v");
    g_sink->set_formatter(std::move(formatter));
  }
  return g_sink;
}

}  // namespace

void init_logging() {
  std::lock_guard lock(g_mutex);
  sink_locked();
}

void set_log_level(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Any unrecognised name, "INFO" included, falls through to info.
  spdlog::level::level_enum level = spdlog::level::info;
  if (upper == "DEBUG") level = spdlog::level::debug;
  else if (upper == "WARNING" || upper == "WARN") level = spdlog::level::warn;
  else if (upper == "ERROR") level = spdlog::level::err;
  else if (upper == "CRITICAL" || upper == "FATAL") level = spdlog::level::critical;
  std::lock_guard lock(g_mutex);
  g_level = level;
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

std::shared_ptr<spdlog::logger> logger(const std::string& component) {
  std::lock_guard lock(g_mutex);
  // A logger already registered under this name is returned as it is.
  if (auto existing = spdlog::get(component)) return existing;
  auto created = std::make_shared<spdlog::logger>(component, sink_locked());
  created->set_level(g_level);
  // Flushing at trace level, the lowest, flushes after every record.
  created->flush_on(spdlog::level::trace);
  spdlog::register_logger(created);
  return created;
}

}  // namespace ondrel::util
