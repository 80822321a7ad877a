// Tool declarations: what a tool is called, what the agent reads about it, its parameters and
// annotations, and the adapter that calls the plain tool function. The registry derives the
// input schema from the declaration and uses the same declaration to check incoming arguments.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondrel::mcp {

using json = nlohmann::ordered_json;

enum class ParamType { String, Integer, Number, Boolean, Array, Object };

struct ParamDecl {
  std::string name;
  ParamType type = ParamType::String;
  std::string description;
  // Absent: the parameter is required. Present (null included): its default; a parameter whose
  // default is null also accepts null.
  std::optional<json> default_value;
  // Element type of an Array parameter.
  ParamType item_type = ParamType::String;
};

// Annotations are always sent explicitly; openWorldHint is always false.
struct Annotations {
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
};

// Arguments after checking: every declared parameter present (defaults filled in), types
// verified. Getters throw std::invalid_argument on a programming error (wrong name or type).
class ToolArgs {
 public:
  explicit ToolArgs(json values);

  const json& values() const { return values_; }
  bool is_null(const std::string& name) const;
  std::string str(const std::string& name) const;
  std::optional<std::string> opt_str(const std::string& name) const;
  std::int64_t integer(const std::string& name) const;
  std::optional<std::int64_t> opt_integer(const std::string& name) const;
  double number(const std::string& name) const;
  bool boolean(const std::string& name) const;
  std::vector<std::string> strings(const std::string& name) const;
  std::optional<std::vector<std::string>> opt_strings(const std::string& name) const;
  const json& raw(const std::string& name) const;

 private:
  json values_;
};

// One parameter declaration; a missing default makes it required.
inline ParamDecl param(std::string name, ParamType type, std::string description,
                       std::optional<json> default_value, ParamType item_type = ParamType::String) {
  return ParamDecl{std::move(name), type, std::move(description), std::move(default_value), item_type};
}

struct ToolDecl {
  std::string name;
  std::string description;
  std::vector<ParamDecl> params;
  Annotations annotations;
  bool slow = false;
  // Calls the tool function and returns its YAML text. Exceptions become isError results.
  std::function<std::string(const ToolArgs&)> call;
};

}  // namespace ondrel::mcp
