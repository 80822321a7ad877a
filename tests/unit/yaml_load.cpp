// The YAML reader is compared with PyYAML's safe_load over a table of documents: both sides
// are turned into the same JSON form (non-JSON types as markers) in one interpreter run.
#include "util/yaml_load.h"

#include "python_oracle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ondrel::util::YamlValue;

namespace {

using ondrel::testing::run_python;

// The script reads a JSON array of YAML texts on standard input, runs safe_load on each one and
// prints a single JSON array, so every document goes through one interpreter run. Results that
// JSON cannot hold become markers: integers outside signed 64-bit range become __bigint__ with
// their decimal digits, inf and nan become __float__ with their repr, dates become a bare
// __timestamp__, non-string keys become "__key__ " plus their repr, and any exception becomes
// __error__.
const char* LOAD_ALL = R"(
import datetime, json, math, sys, yaml
def plain(o):
    if isinstance(o, bool) or o is None or isinstance(o, str):
        return o
    if isinstance(o, int):
        return o if -2**63 <= o < 2**63 else {"__bigint__": str(o)}
    if isinstance(o, float):
        return o if math.isfinite(o) else {"__float__": repr(o)}
    if isinstance(o, (datetime.date, datetime.datetime)):
        return {"__timestamp__": True}
    if isinstance(o, list):
        return [plain(v) for v in o]
    if isinstance(o, dict):
        return {(k if isinstance(k, str) else "__key__ " + repr(k)): plain(v) for k, v in o.items()}
    return {"__python__": repr(o)}
out = []
for text in json.load(sys.stdin):
    try:
        out.append(plain(yaml.safe_load(text)))
    except Exception as e:
        out.append({"__error__": True})
print(json.dumps(out))
)";

// Mirrors the Python plain() case by case, so equal loads give equal JSON. The comparison passes
// only if str() and repr() print the same text Python's str and repr give for that value.
json plain(const YamlValue& v) {
  using Kind = YamlValue::Kind;
  switch (v.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.boolean;
    // int_overflow marks a value outside signed 64-bit range. For example, 9223372036854775808
    // must come back as {"__bigint__": "9223372036854775808"}.
    case Kind::Int: return v.int_overflow ? json{{"__bigint__", v.str()}} : json(v.integer);
    case Kind::Float: return std::isfinite(v.real) ? json(v.real) : json{{"__float__", v.str()}};
    case Kind::Str: return v.text;
    case Kind::Timestamp: return json{{"__timestamp__", true}};
    case Kind::Seq: {
      json out = json::array();
      for (const auto& item : v.items) out.push_back(plain(item));
      return out;
    }
    case Kind::Map: {
      json out = json::object();
      // PyYAML folds keys that compare equal, so "1: a\n1.0: b\ntrue: c" gives one key 1 holding
      // "c". The map here must match the single "__key__ 1" entry that results.
      for (const auto& [key, item] : v.entries) out[key.kind == Kind::Str ? key.text : "__key__ " + key.repr()] = plain(item);
      return out;
    }
  }
  // Reached only if kind matches none of the cases above.
  return nullptr;
}

// A YamlLoadError becomes the same __error__ marker that Python emits for any exception. Any other
// exception type escapes and fails the test.
json ours(const std::string& text) {
  try {
    return plain(ondrel::util::load_yaml(text, "doc.yaml"));
  } catch (const ondrel::util::YamlLoadError&) {
    return json{{"__error__", true}};
  }
}

}  // namespace

TEST(YamlLoad, ReadsLikeASafeLoader) {
  const std::vector<std::string> documents = {
      "",
      "# comment only\n",
      "~\n",
      "a: 1\nb: [1, 2.5, yes, No, ON, ~, '', 0x1F, 0o17, 012, 0b11, 1_000, 190:20:30, 1:20.5, .inf, -.Inf, +.inf, .5, 1.]\n",
      "c: [-.NaN, 1e3, 1.0e+3, 2025-03-01, 2025-03-01 12:00:00, '8772', \"8.3\", -0, +12, 09, y, n, =x, <<x]\n",
      "base: &b {x: 1, y: 2}\nother: &o {y: 3, z: 4}\nm:\n  <<: [*b, *o]\n  x: 9\n",
      "<<: {a: 1, b: 1}\na: 2\n",
      "a: 1\nb: 2\na: 3\n",
      "? [a]\n: 1\n",
      "a: !!str 123\nb: !!int '42'\nc: !!float '1'\nd: !!bool 'yes'\ne: !!null ''\nf: !!str\n",
      "a: |\n  x\n  y\nb: >\n  folded\n  text\n\nc: |-\n  kept\n\n",
      "=: v\n",
      "a: 1\n---\nb: 2\n",
      "a: !!python/object:os.system x\n",
      "a: value with: colon\n",
      "a: 123456789012345678901234567890\nb: -9223372036854775808\nc: 9223372036854775808\n",
      "ключ: значение\nemoji: 😀\n",
      "a: 'it''s'\nb: \"tab\\tx\\u00e9\\U0001F600\\x41\"\n",
      "a: &x 1\nb: *x\nc: &l [1, 2]\nd: *l\n",
      "- \n- a\n-\n",
      "{a: [1, {b: c}], d: {}, e: []}\n",
      "0b101: x\n0x10: y\n1.5: z\nyes: w\n",
      "null: x\n~: y\n",
      "1: a\n1.0: b\ntrue: c\n",
      "a: *undefined\n",
      "a: [1, 2\n",
      "a:\n  - b: 1\n    c: 2\n  - d\n",
      "\"quoted key\": 1\n'single': 2\n",
      "a: 0x_\n",
      "a: 2025-03-01T12:00:00.5Z\n",
      "port: 8772\nhost: 127.0.0.1\nstack_root: C:\\1C\\stack\n",
  };
  // Serializing the table as one JSON array lets a single Python run load every document, in
  // order.
  const json expected = json::parse(run_python(LOAD_ALL, json(documents).dump()));
  // Stops here, before expected[i] below could be read past its end.
  ASSERT_EQ(expected.size(), documents.size());
  // The document text is streamed after each check, so a failing case shows its own YAML.
  for (std::size_t i = 0; i < documents.size(); ++i) EXPECT_EQ(ours(documents[i]), expected[i]) << documents[i];
}

TEST(YamlLoad, AliasExpansionAndRecursionAreBounded) {
  // The first anchor holds ten scalars, and each later letter holds ten aliases of the one before
  // it. The last letter, j, would therefore expand to 10^10 scalars, and the loader must refuse
  // with YamlLoadError instead of building it.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char name = 'b'; name <= 'j'; ++name) {
    // prev is the letter just before name, so for example 'c' lists ten aliases of *b.
    const std::string prev(1, static_cast<char>(name - 1));
    bomb += std::string(1, name) + ": &" + name + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  EXPECT_THROW(ondrel::util::load_yaml(bomb, "bomb.yaml"), ondrel::util::YamlLoadError);
  // The anchor r is used inside its own sequence, so expanding it would never end.
  EXPECT_THROW(ondrel::util::load_yaml("a: &r [1, *r]\n", "loop.yaml"), ondrel::util::YamlLoadError);
  // The input is 5000 nested flow sequences, and the nesting depth must be refused with an error.
  EXPECT_THROW(ondrel::util::load_yaml(std::string(5000, '[') + std::string(5000, ']'), "deep.yaml"),
               ondrel::util::YamlLoadError);
}
