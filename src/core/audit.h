// AuditLog: the append-only record of what the system did, one JSON line per entry, with
// argument values under secret-looking names masked.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondrel::core {

using json = nlohmann::ordered_json;

// Words that mark a name as secret (substring match on the lower-cased name).
extern const std::vector<std::string> SECRET_WORDS;

// True when the name looks secret.
bool looks_secret(const std::string& name);

// A copy of value with every entry under a secret-looking key replaced by "***", recursively.
json mask_secrets(const json& value);

// An entry's time: UTC ISO 8601 with microseconds and +00:00, the fraction left out when zero.
std::string audit_timestamp(std::chrono::system_clock::time_point when);

class AuditLog {
 public:
  explicit AuditLog(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // Appends one entry in one write; never throws, a failure loses the entry silently.
  void record(const std::string& tool, const json& args = json::object(), const std::string& status = "ok",
              const std::string& detail = "") const noexcept;

  // The last `limit` lines' entries, oldest first; damaged or non-UTF-8 lines are skipped but
  // count towards the limit. Reads from the end of the file: cost grows with limit, not file size.
  std::vector<json> tail(std::size_t limit = 200) const;

 private:
  std::filesystem::path path_;
};

}  // namespace ondrel::core
