// Module-check diagnostics: the batch keys of the designer's /CheckModules and the findings read
// from its log, one per line, as {<scope> <object>(<line>,<col>)}: <message>.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondrel::core {

using json = nlohmann::ordered_json;

// One module-check finding.
struct Diagnostic {
  std::string obj;
  int line = 0;
  int col = 0;
  std::string message;
  std::string scope;

  // object, line, col, message, then scope only when non-empty.
  json as_dict() const;
  bool operator==(const Diagnostic&) const = default;
};

// The default contexts of a check: the thin client, then the server.
extern const std::vector<std::string> CHECK_CONTEXTS;

// /CheckModules, then -Extension <name> when a non-empty name is given, then the contexts as given.
std::vector<std::string> check_batch(const std::optional<std::string>& extension = std::nullopt,
                                     const std::vector<std::string>& contexts = CHECK_CONTEXTS);

// Every finding of the log in order, at most one per line; lines without one are skipped.
std::vector<Diagnostic> parse_diagnostics(std::string_view log);

}  // namespace ondrel::core
