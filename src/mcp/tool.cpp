/*
 * Typed read access to checked tool arguments. Every getter goes through raw, which looks the name
 * up in the stored JSON object and throws std::invalid_argument when it is missing, then checks
 * the JSON type and converts. The opt_ getters return nullopt for a null value and otherwise defer
 * to the plain getter, so an unknown name still throws.
 */
#include "mcp/tool.h"

#include <utility>

namespace ondrel::mcp {

ToolArgs::ToolArgs(json values) : values_(std::move(values)) {}

const json& ToolArgs::raw(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) throw std::invalid_argument("no argument named '" + name + "'");
  return *it;
}

bool ToolArgs::is_null(const std::string& name) const { return raw(name).is_null(); }

std::string ToolArgs::str(const std::string& name) const {
  const json& v = raw(name);
  if (!v.is_string()) throw std::invalid_argument("argument '" + name + "' is not a string");
  return v.get<std::string>();
}

std::optional<std::string> ToolArgs::opt_str(const std::string& name) const {
  if (is_null(name)) return std::nullopt;
  return str(name);
}

// is_number_integer is false for a JSON float, so 3.0 is refused here even though it has no
// fraction.
std::int64_t ToolArgs::integer(const std::string& name) const {
  const json& v = raw(name);
  if (!v.is_number_integer()) throw std::invalid_argument("argument '" + name + "' is not an integer");
  return v.get<std::int64_t>();
}

std::optional<std::int64_t> ToolArgs::opt_integer(const std::string& name) const {
  if (is_null(name)) return std::nullopt;
  return integer(name);
}

// is_number covers integers as well as floats, so an argument of 7 comes back as 7.0.
double ToolArgs::number(const std::string& name) const {
  const json& v = raw(name);
  if (!v.is_number()) throw std::invalid_argument("argument '" + name + "' is not a number");
  return v.get<double>();
}

bool ToolArgs::boolean(const std::string& name) const {
  const json& v = raw(name);
  if (!v.is_boolean()) throw std::invalid_argument("argument '" + name + "' is not a boolean");
  return v.get<bool>();
}

// An empty array gives an empty vector; the first non-string item throws and the items already
// collected are dropped.
std::vector<std::string> ToolArgs::strings(const std::string& name) const {
  const json& v = raw(name);
  if (!v.is_array()) throw std::invalid_argument("argument '" + name + "' is not a list");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) throw std::invalid_argument("argument '" + name + "' holds a non-string item");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::string>> ToolArgs::opt_strings(const std::string& name) const {
  if (is_null(name)) return std::nullopt;
  return strings(name);
}

}  // namespace ondrel::mcp
