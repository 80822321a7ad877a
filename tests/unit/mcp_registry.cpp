// Tool registry: schemas derived from declarations, argument checking, calls and refusals.
#include <gtest/gtest.h>

#include "mcp/registry.h"

namespace ondrel::mcp {
namespace {

// Builds one declaration that covers every parameter form the tests check. It has a required
// string with no default (nullopt), an integer defaulting to 3, a nullable string and a nullable
// string array (both default null), and a boolean defaulting to false. Its call echoes the checked
// arguments back as JSON text, so a test can see exactly what the callee received; only the slow
// flag varies between calls.
ToolDecl sample(bool slow = false) {
  ToolDecl d;
  d.name = "sample";
  d.description = "A sample tool.";
  d.params = {
      ParamDecl{"profile", ParamType::String, "Profile name", std::nullopt},
      ParamDecl{"count", ParamType::Integer, "How many", json(3)},
      ParamDecl{"note", ParamType::String, "Optional note", json(nullptr)},
      ParamDecl{"objects", ParamType::Array, "Objects to load", json(nullptr), ParamType::String},
      ParamDecl{"execute", ParamType::Boolean, "Run for real", json(false)},
  };
  // With this declaration the listing test expects readOnlyHint false, destructiveHint true and
  // idempotentHint false; openWorldHint comes out false in the listing without being set here.
  d.annotations = {false, true, false};
  d.slow = slow;
  d.call = [](const ToolArgs& a) { return a.values().dump(); };
  return d;
}

TEST(McpRegistry, SchemaFollowsTheDeclaration) {
  // A null default turns the type into a two-item list ending in "null". Any given default, null
  // included, is copied into "default". Only profile, the one parameter with no default at all,
  // lands in "required".
  json expected = json::parse(R"({
    "type": "object",
    "properties": {
      "profile": {"type": "string", "description": "Profile name"},
      "count": {"type": "integer", "description": "How many", "default": 3},
      "note": {"type": ["string", "null"], "description": "Optional note", "default": null},
      "objects": {"type": ["array", "null"], "items": {"type": "string"}, "description": "Objects to load", "default": null},
      "execute": {"type": "boolean", "description": "Run for real", "default": false}
    },
    "required": ["profile"]
  })");
  EXPECT_EQ(input_schema(sample()), expected);
  // The keep-alive wrapper does not change what the agent sees.
  EXPECT_EQ(input_schema(sample(true)), expected);
  json listing = tool_listing(sample());
  EXPECT_EQ(listing["annotations"], json::parse(R"({"readOnlyHint": false, "destructiveHint": true,
      "idempotentHint": false, "openWorldHint": false})"));
  EXPECT_EQ(listing["name"], "sample");
  EXPECT_EQ(listing["description"], "A sample tool.");
}

TEST(McpRegistry, NoRequiredKeyWithoutRequiredParameters) {
  ToolDecl d;
  d.name = "none";
  d.call = [](const ToolArgs&) { return std::string(); };
  // With no parameters the schema keeps an empty properties object and has no "required" key at
  // all, rather than an empty list.
  EXPECT_EQ(input_schema(d), json::parse(R"({"type": "object", "properties": {}})"));
}

TEST(McpRegistry, ArgumentsAreCheckedAndDefaultsFilled) {
  // The number 5.0 passes the integer check because it is whole, and it is stored as integer 5.
  // The omitted note and execute are filled from their defaults, so the checked values hold all
  // five keys.
  ToolArgs args = check_arguments(sample(), json{{"profile", "dev"}, {"count", 5.0}, {"objects", {"A", "B"}}});
  EXPECT_EQ(args.values(), json::parse(R"({"profile": "dev", "count": 5, "note": null, "objects": ["A", "B"],
      "execute": false})"));
  EXPECT_EQ(args.integer("count"), 5);
  // An explicit null for a nullable string reads back through opt_str as an empty optional, the
  // same as no value.
  EXPECT_EQ(check_arguments(sample(), json{{"profile", "dev"}, {"note", nullptr}}).opt_str("note"), std::nullopt);
}

TEST(McpRegistry, BadArgumentsAreRefusedWithAClearMessage) {
  struct Case {
    json arguments;
    std::string message;
  };
  // Each message starts with the tool name and names the expected and received JSON kinds. A null
  // for the non-nullable profile is refused, array items are counted from zero ({"A", 2} fails at
  // item 1), unknown keys are refused rather than ignored, and a top-level array is called a list.
  std::vector<Case> cases = {
      {json::object(), "sample: missing required argument 'profile'"},
      {json{{"profile", 1}}, "sample: argument 'profile' must be string, got an integer"},
      {json{{"profile", nullptr}}, "sample: argument 'profile' must be string, got null"},
      {json{{"profile", "x"}, {"count", 1.5}}, "sample: argument 'count' must be integer, got a number"},
      {json{{"profile", "x"}, {"count", "3"}}, "sample: argument 'count' must be integer, got a string"},
      {json{{"profile", "x"}, {"execute", "true"}}, "sample: argument 'execute' must be boolean, got a string"},
      {json{{"profile", "x"}, {"note", 7}}, "sample: argument 'note' must be null or string, got an integer"},
      {json{{"profile", "x"}, {"objects", {"A", 2}}}, "sample: argument 'objects' item 1 must be string, got an integer"},
      {json{{"profile", "x"}, {"extra", 1}}, "sample: unexpected argument 'extra'"},
      {json::array(), "sample: arguments must be an object, got a list"},
  };
  // A case that check_arguments accepts is reported as a failure; an exception of another type
  // escapes the loop and fails the test as uncaught.
  for (const auto& c : cases) {
    try {
      check_arguments(sample(), c.arguments);
      ADD_FAILURE() << "accepted " << c.arguments.dump();
    } catch (const ArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.arguments.dump();
    }
  }
}

TEST(McpRegistry, CallsReturnTextAndTurnExceptionsIntoErrorResults) {
  ToolRegistry registry;
  registry.add(sample());
  ToolDecl boom;
  boom.name = "boom";
  // The explicit return type is needed because a lambda that only throws would otherwise be
  // deduced to return void.
  boom.call = [](const ToolArgs&) -> std::string { throw std::runtime_error("it broke"); };
  registry.add(boom);
  RequestContext ctx;
  // The outcome text is the JSON dump made by sample's call, so parsing it shows the checked
  // argument reached the callee.
  ToolOutcome ok = registry.call("sample", json{{"profile", "p"}}, ctx);
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(json::parse(ok.text)["profile"], "p");
  // A null arguments value is accepted for boom, which declares no parameters. The exception its
  // callee throws comes back as an error outcome whose text is the exception message, not as a
  // thrown error.
  ToolOutcome failed = registry.call("boom", json(), ctx);
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "it broke");
  // By contrast, an unknown tool name and bad arguments are thrown to the caller instead of
  // becoming error outcomes.
  EXPECT_THROW(registry.call("missing", json::object(), ctx), UnknownTool);
  EXPECT_THROW(registry.call("sample", json::object(), ctx), ArgumentError);
  // list holds both tools in registration order, so sample comes first.
  EXPECT_EQ(registry.list().size(), 2u);
  EXPECT_EQ(registry.list()[0]["name"], "sample");
}

TEST(McpRegistry, RegistrationRefusals) {
  ToolRegistry registry;
  registry.add(sample());
  EXPECT_THROW(registry.add(sample()), std::invalid_argument);  // duplicate name

  ToolDecl with_ctx = sample(true);
  with_ctx.name = "check_config";
  // A slow declaration that also declares a parameter named ctx is refused, with the tool's name
  // in the message.
  with_ctx.params.push_back(ParamDecl{"ctx", ParamType::String, "", json(nullptr)});
  try {
    registry.add(with_ctx);
    ADD_FAILURE() << "a slow tool with a ctx parameter was registered";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "check_config already has a 'ctx' parameter");
  }
  // The refused registration leaves nothing behind, so find gives a null pointer for that name.
  EXPECT_EQ(registry.find("check_config"), nullptr);
}

}  // namespace
}  // namespace ondrel::mcp
