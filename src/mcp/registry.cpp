/*
 * Turns tool declarations into the schemas and listing entries that clients see, checks the
 * arguments of each call against the same declarations, and runs the tool. `fit` and `check_one`
 * coerce one value to its parameter type. `check_arguments` rejects unknown names, reports missing
 * required parameters and fills in defaults, producing the `ToolArgs` handed to the tool.
 * `ToolRegistry` keeps declarations in a vector in registration order, with a name-to-position map
 * for lookup. In `call`, argument problems escape as exceptions, a tool's own exception becomes an
 * error outcome, and slow tools run on the worker pool through `run_with_progress`.
 */
#include "mcp/registry.h"

#include <cmath>
#include <limits>

namespace ondrel::mcp {
namespace {

// Names a value's JSON kind for error messages. Any kind not listed reads "an integer", including
// both signed and unsigned integers.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "an object";
    case json::value_t::number_float: return "a number";
    default: return "an integer";
  }
}

// Returns the value converted to the parameter type, or nullopt when it does not fit.
std::optional<json> fit(ParamType type, const json& value) {
  switch (type) {
    case ParamType::String:
      if (value.is_string()) return value;
      break;
    case ParamType::Integer:
      if (value.is_number_integer()) return value;
      if (value.is_number_float()) {
        double d = value.get<double>();
        // A whole float is accepted as an integer: 3.0 becomes 3, while 3.5, NaN and infinity are
        // rejected. Keeping the magnitude under 9.0e15, which is below 2^53, means the double
        // holds the integer exactly and the cast to int64 stays in range.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15) return json(static_cast<std::int64_t>(d));
      }
      break;
    case ParamType::Number:
      // Any JSON number passes unchanged, integers included; only the Integer case converts.
      if (value.is_number()) return value;
      break;
    case ParamType::Boolean:
      if (value.is_boolean()) return value;
      break;
    case ParamType::Array:
      if (value.is_array()) return value;
      break;
    case ParamType::Object:
      if (value.is_object()) return value;
      break;
  }
  return std::nullopt;
}

json check_one(const ToolDecl& decl, const ParamDecl& param, const json& value) {
  // A parameter is nullable only when its declared default is JSON null; an explicit null then
  // passes through without fitting. For example, a String parameter with a null default accepts
  // null, while one with no default rejects it with "must be string, got null".
  bool nullable = param.default_value && param.default_value->is_null();
  if (value.is_null() && nullable) return value;
  auto fitted = fit(param.type, value);
  if (!fitted)
    throw ArgumentError(decl.name + ": argument '" + param.name + "' must be " + (nullable ? "null or " : "") +
                        schema_type(param.type) + ", got " + describe(value));
  // Each element is fitted to `item_type`, so [1.0, 2] for an integer array becomes [1, 2]. The
  // error names the zero-based index of the first bad element. Object parameters get no deeper
  // check.
  if (param.type == ParamType::Array) {
    json items = json::array();
    for (std::size_t i = 0; i < fitted->size(); ++i) {
      auto item = fit(param.item_type, (*fitted)[i]);
      if (!item)
        throw ArgumentError(decl.name + ": argument '" + param.name + "' item " + std::to_string(i) + " must be " +
                            schema_type(param.item_type) + ", got " + describe((*fitted)[i]));
      items.push_back(std::move(*item));
    }
    return items;
  }
  return *fitted;
}

}  // namespace

std::string schema_type(ParamType type) {
  switch (type) {
    case ParamType::String: return "string";
    case ParamType::Integer: return "integer";
    case ParamType::Number: return "number";
    case ParamType::Boolean: return "boolean";
    case ParamType::Array: return "array";
    case ParamType::Object: return "object";
  }
  // Reached only for a value outside the enumerators, which falls back to "string".
  return "string";
}

// A parameter with a default is optional and its default is published; one without goes into
// "required". For example, x (Integer, no default) and y (String, null default) give properties x
// {type "integer"} and y {type ["string","null"], default null}, with required ["x"].
json input_schema(const ToolDecl& decl) {
  json properties = json::object();
  json required = json::array();
  for (const auto& p : decl.params) {
    json prop = json::object();
    if (p.default_value && p.default_value->is_null())
      prop["type"] = json::array({schema_type(p.type), "null"});
    else
      prop["type"] = schema_type(p.type);
    if (p.type == ParamType::Array) prop["items"] = json{{"type", schema_type(p.item_type)}};
    prop["description"] = p.description;
    if (p.default_value)
      prop["default"] = *p.default_value;
    else
      required.push_back(p.name);
    properties[p.name] = std::move(prop);
  }
  json schema{{"type", "object"}, {"properties", std::move(properties)}};
  // "required" is left out entirely when every parameter has a default.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

json tool_listing(const ToolDecl& decl) {
  return json{{"name", decl.name},
              {"description", decl.description},
              {"inputSchema", input_schema(decl)},
              {"annotations",
               json{{"readOnlyHint", decl.annotations.read_only},
                    {"destructiveHint", decl.annotations.destructive},
                    {"idempotentHint", decl.annotations.idempotent},
                    {"openWorldHint", false}}}};
}

ToolArgs check_arguments(const ToolDecl& decl, const json& arguments) {
  // Null arguments count as an empty object, so a tool whose parameters all have defaults can be
  // called with no arguments at all.
  if (!arguments.is_null() && !arguments.is_object())
    throw ArgumentError(decl.name + ": arguments must be an object, got " + describe(arguments));
  json given = arguments.is_null() ? json::object() : arguments;
  // Unknown names are checked before missing ones, so an unexpected argument is reported even when
  // a required one is also absent.
  for (const auto& [name, value] : given.items()) {
    bool known = false;
    for (const auto& p : decl.params) known = known || p.name == name;
    if (!known) throw ArgumentError(decl.name + ": unexpected argument '" + name + "'");
  }
  json values = json::object();
  for (const auto& p : decl.params) {
    auto it = given.find(p.name);
    if (it == given.end()) {
      if (!p.default_value) throw ArgumentError(decl.name + ": missing required argument '" + p.name + "'");
      // A default is copied as declared and does not go through `check_one`.
      values[p.name] = *p.default_value;
    } else {
      values[p.name] = check_one(decl, p, *it);
    }
  }
  return ToolArgs(std::move(values));
}

ToolRegistry::ToolRegistry(std::chrono::milliseconds interval, std::size_t workers)
    : interval_(interval), pool_(std::make_unique<WorkerPool>(workers)) {}

void ToolRegistry::add(ToolDecl decl) {
  // Every check runs before any state changes, so a rejected declaration leaves the registry as it
  // was.
  if (decl.name.empty()) throw std::invalid_argument("a tool needs a name");
  if (index_.count(decl.name)) throw std::invalid_argument(decl.name + " is registered twice");
  if (!decl.call) throw std::invalid_argument(decl.name + " has no function to call");
  if (decl.slow) check_wrappable(decl);
  // The index records the position the declaration is about to take. `find` returns a pointer into
  // `tools_`, and a later `add` can reallocate the vector, so pointers from `find` must not be
  // kept across an `add`.
  index_.emplace(decl.name, tools_.size());
  tools_.push_back(std::move(decl));
}

const ToolDecl* ToolRegistry::find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &tools_[it->second];
}

bool ToolRegistry::is_slow(const std::string& name) const {
  const ToolDecl* decl = find(name);
  return decl && decl->slow;
}

json ToolRegistry::list() const {
  json tools = json::array();
  for (const auto& decl : tools_) tools.push_back(tool_listing(decl));
  return tools;
}

ToolOutcome ToolRegistry::call(const std::string& name, const json& arguments, RequestContext& ctx) {
  const ToolDecl* decl = find(name);
  if (!decl) throw UnknownTool("Unknown tool: " + name);
  // Argument checking sits outside the try, so `ArgumentError` reaches the caller as an exception
  // instead of becoming an isError outcome.
  ToolArgs args = check_arguments(*decl, arguments);
  try {
    if (!decl->slow) return {decl->call(args), false};
    // The worker holds its own copies: a cancelled call outlives this frame.
    auto fn = decl->call;
    // The arguments are moved into shared storage so the lambda can be copied to the worker
    // cheaply.
    auto shared_args = std::make_shared<ToolArgs>(std::move(args));
    return {run_with_progress(*pool_, decl->name, [fn, shared_args] { return fn(*shared_args); }, ctx, interval_),
            false};
  } catch (const CallCancelled&) {
    throw;
  } catch (const std::exception& e) {
    return {e.what(), true};
  } catch (...) {
    // A thrown value that is not a `std::exception` still yields an error outcome, naming the
    // tool.
    return {"unknown error in " + name, true};
  }
}

}  // namespace ondrel::mcp
