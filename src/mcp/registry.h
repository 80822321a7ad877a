// The tool registry: declarations in registration order, the input schema and listing derived
// from each declaration, argument checking against it, and the call (slow tools through the
// keep-alive). A tool's exception becomes an isError outcome; bad arguments are ArgumentError.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "mcp/progress.h"
#include "mcp/tool.h"

namespace ondrel::mcp {

// Arguments that do not fit the declaration (unknown name, missing, wrong type).
class ArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A tools/call for a name that is not registered.
class UnknownTool : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// JSON Schema name of a parameter type ("string", "integer", ...).
std::string schema_type(ParamType type);

// The input schema of a declaration: type, description and default per parameter; required =
// parameters without a default; a null default makes the type [T, "null"].
json input_schema(const ToolDecl& decl);

// The tools/list entry: name, description, inputSchema, annotations (all four hints explicit).
json tool_listing(const ToolDecl& decl);

// Checks `arguments` (object or null) against the declaration and fills in defaults.
ToolArgs check_arguments(const ToolDecl& decl, const json& arguments);

struct ToolOutcome {
  std::string text;
  bool is_error = false;
};

class ToolRegistry {
 public:
  explicit ToolRegistry(std::chrono::milliseconds interval = INTERVAL, std::size_t workers = 32);

  // Registers a declaration (slow ones through the keep-alive). Throws std::invalid_argument
  // for a duplicate name, a missing call, or a slow tool with a 'ctx' parameter.
  void add(ToolDecl decl);

  const ToolDecl* find(const std::string& name) const;
  bool is_slow(const std::string& name) const;
  std::size_t size() const { return tools_.size(); }

  // The tools/list array in registration order.
  json list() const;

  // Calls a tool. Throws UnknownTool, ArgumentError, or CallCancelled (slow tools only).
  ToolOutcome call(const std::string& name, const json& arguments, RequestContext& ctx);

 private:
  std::vector<ToolDecl> tools_;
  std::unordered_map<std::string, std::size_t> index_;
  std::chrono::milliseconds interval_;
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace ondrel::mcp
