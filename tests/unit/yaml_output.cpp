// The result envelope is checked by reading it back with an independent YAML 1.1 reader
// (PyYAML's safe_load): every value must come back exactly, key order included.
#include "util/yaml_output.h"

#include "python_oracle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace fs = std::filesystem;
using ondrel::util::json;

namespace {

// Runs one Python script over one input text and returns its standard output.
using ondrel::testing::run_python;

// safe_load of each YAML text, as JSON; a load failure or a non-JSON type shows as a marker.
const char* LOAD_ALL = R"(
import json, math, sys, yaml
def plain(o):
    if isinstance(o, float) and not math.isfinite(o):
        return {"__python__": repr(o)}
    if isinstance(o, dict):
        return {(k if isinstance(k, str) else "__key__ " + repr(k)): plain(v) for k, v in o.items()}
    if isinstance(o, list):
        return [plain(v) for v in o]
    if o is None or isinstance(o, (str, bool, int, float)):
        return o
    return {"__python__": repr(o)}
out = []
for text in json.load(sys.stdin):
    try:
        out.append(plain(yaml.safe_load(text)))
    except Exception as e:
        out.append({"__load_error__": str(e)})
print(json.dumps(out))
)";

// Returns one loaded value per text, in the same order as texts. A failed load comes back as a
// __load_error__ object, so it fails that one comparison instead of stopping the whole test.
std::vector<json> load_all(const std::vector<std::string>& texts) {
  const std::string output = run_python(LOAD_ALL, json(texts).dump());
  const json loaded = json::parse(output);
  // Throws if the script's output is not a JSON array.
  return loaded.get<std::vector<json>>();
}

// Strings that a YAML 1.1 reader could resolve to another type or misparse when written plain.
// They include booleans, numbers in several bases, sexagesimal values, timestamps, nulls,
// indicator characters, comments, quotes, CR, NEL and LS breaks, control bytes, a BOM,
// non-breaking spaces and long lines. Adjacent literals such as "a\xC2\x85" "b" keep the hex
// escape from swallowing the b. The NUL case is built with an explicit length of 3 because a C
// string would end at the \0.
const std::vector<std::string> HOSTILE = {
    "yes", "No", "on", "OFF", "True", "FALSE", "y", "n", "Y", "N", "8772", "8.3", "1e3", "1E3", "1.5e-3", "1e+3",
    "0x1F", "0x_1F", "-0x1F", "0b101", "0o17", "012", "09", "+12", "-12", "1_000", "1.", ".5", "190:20:30",
    "1:20.5", ".inf", "-.inf", "-.NaN", ".nan", "2025-03-01", "2025-03-01 12:00:00", "2025-03-01T12:00:00Z",
    "2025-3-1 1:00:00", "~", "null", "Null", "NULL", "", "<<", "=", "- x", "-", "--", "---", "...", "-x", "? x",
    "?x", ":x", "a: b", "a:b", "#", "#x", " #x", "x #y", "x#y", "trailing ", " leading", " ", "  ", "@x", "`x",
    "%x", "!x", "&x", "*x", "|", ">", "{", "}", "[", "]", "[a]", "{a: b}", ",", "a,b", "'", "\"", "''", "'\"",
    "\\", "a\\nb", "a\nb", "a\nb\n", "a\nb\n\n", "\na", "\n", "\n\n", "  a\nb", "a \nb", "a\n b", "a\n\n\nb",
    "line one  \nline two\t\n", "a\r\nb", "a\rb", "a\xC2\x85" "b", "a\xE2\x80\xA8" "b", "\x01", "a\tb", "\t",
    "\x7f", "x\x1b[0m", std::string("a\0b", 3), "Справочник.Номенклатура", "Привет\nмир\n", "café",
    "\xC2\xA0x", "\xEF\xBB\xBFx", "😀 smile", "1.2.3.4", "8.3.25.1234", "C:\\Program Files\\1cv8",
    "/opt/1cv8/x86_64/8.3.25.1234/1cv8", "key: value # comment", std::string(200, 'k'),
    std::string(300, 'w') + " " + std::string(300, 'v'), "col1\tcol2\nv1\tv2\n", "\tindented\n\tlines",
    "tab at end\t\nnext", "tab\t \ntrailing blank", "😀\n🚀 launch\n", "\xEE\x80\x80 private 😀 \xEE\x80\x81",
    "- 😀", "😀: x", "key:", "a :b", "-1", "- ", "? ", ": ", "a\n- b\n", "#!/bin/sh\necho hi\n", "\xE3\x80\x80wide",
    "x\xC2\xA0", "{a}x", "[a]x", "a]", "!", "&", "*", "|x", ">x", "--- x", "... x",
};

}  // namespace

TEST(YamlOutput, HostileStringsReadBackUnchangedAsValuesKeysAndItems) {
  std::vector<std::string> texts;
  std::vector<json> expected;
  for (const std::string& s : HOSTILE) {
    // Each string is tried in four places: as a mapping value, as a key, as a list item next to a
    // nested mapping value, and inside a nested list.
    const json cases[] = {
        json{{"value", s}},
        json{{s, "key"}},
        json{{"items", json::array({s, json{{"nested", s}}})}},
        json::array({json::array({s})}),
    };
    for (const json& value : cases) {
      texts.push_back(ondrel::util::to_yaml(value));
      // texts and expected grow together, so index i in one matches index i in the other.
      expected.push_back(value);
    }
  }
  // One Python run loads all four cases for every string.
  const std::vector<json> loaded = load_all(texts);
  ASSERT_EQ(loaded.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(loaded[i], expected[i]) << "YAML:\n" << texts[i];
  }
}

TEST(YamlOutput, ScalarsAndShapesReadBackWithTheirTypes) {
  // The big value 18446744073709551615 is above signed 64-bit range and must still read back as
  // that exact integer. Bare scalars at the end check top-level documents that are not mappings.
  const std::vector<json> values = {
      json{{"n", nullptr}, {"t", true}, {"f", false}, {"i", 8772}, {"neg", -5}, {"big", 18446744073709551615ULL}},
      json{{"d1", 20.0}, {"d2", 0.1}, {"d3", 1e20}, {"d4", 1e-5}, {"d5", -0.0}, {"d6", 1.5e300}, {"d7", 123.456}},
      json{{"empty_map", json::object()}, {"empty_list", json::array()}, {"empty_text", ""}},
      json{{"z", 1}, {"a", 2}, {"m", 3}},
      json{{"outer", {{"inner", {{"deep", json::array({1, json::object(), json::array(), "x"})}}}}}},
      json::array({json::array({1, 2}), json::array(), json{{"a", json::array({json{{"b", "c"}}})}}}),
      json("plain text"),
      json("yes"),
      json("a\nb\n\n"),
      json(42),
      json(nullptr),
  };
  std::vector<std::string> texts;
  for (const json& v : values) texts.push_back(ondrel::util::to_yaml(v));
  const std::vector<json> loaded = load_all(texts);
  ASSERT_EQ(loaded.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(loaded[i], values[i]) << "YAML:\n" << texts[i];
}

TEST(YamlOutput, EnvelopesHaveTheirKeysInOrder) {
  EXPECT_EQ(ondrel::util::ok(), "status: ok\n");
  // The string "8.3" has to be quoted, because a plain 8.3 would read back as a float.
  EXPECT_EQ(ondrel::util::ok({{"zeta", 1}, {"alpha", "8.3"}, {"list", json::array()}, {"map", json::object()}}),
            "status: ok\nzeta: 1\nalpha: '8.3'\nlist: []\nmap: {}\n");
  // The message holds ": ", so it is single-quoted. Its inner single quotes are doubled, which
  // turns 'x' into ''x''.
  EXPECT_EQ(ondrel::util::error("no such profile: 'x'", {{"profile", "x"}, {"known", json::array({"a", "b"})}}),
            "status: error\nerror: 'no such profile: ''x'''\nprofile: x\nknown:\n- a\n- b\n");
  EXPECT_EQ(ondrel::util::error("failed"), "status: error\nerror: failed\n");
  // make_result writes the mapping as given, with no status key added.
  EXPECT_EQ(ondrel::util::make_result({{"a", {{"b", nullptr}, {"c", true}}}}), "a:\n  b: null\n  c: true\n");
  // A caller's own status key keeps the first place, as a mapping update would.
  EXPECT_EQ(ondrel::util::ok({{"x", 1}, {"status", "noop"}}), "status: noop\nx: 1\n");
  // Only an object can be an envelope, so an array is rejected.
  EXPECT_THROW(ondrel::util::make_result(json::array()), std::invalid_argument);
}

TEST(YamlOutput, TextIsWrittenReadably) {
  // Non-ASCII as itself, multi-line text as a literal block, wide text on one line.
  EXPECT_EQ(ondrel::util::ok({{"name", "Справочник.Номенклатура"}}), "status: ok\nname: Справочник.Номенклатура\n");
  EXPECT_EQ(ondrel::util::ok({{"output", "line 1\nстрока 2\n"}}), "status: ok\noutput: |\n  line 1\n  строка 2\n");
  const std::string wide = std::string(100, 'a') + " " + std::string(100, 'b');
  // The 201-character line holds a space, yet it is written on one line and not folded.
  EXPECT_EQ(ondrel::util::to_yaml(json{{"w", wide}}), "w: " + wide + "\n");
  // Plain yes, 8772, an empty string and 2025-03-01 would be read as a bool, an int, a null and a
  // date, so each one is quoted.
  EXPECT_EQ(ondrel::util::to_yaml(json{{"v", "yes"}, {"p", "8772"}, {"e", ""}, {"d", "2025-03-01"}}),
            "v: 'yes'\np: '8772'\ne: ''\nd: '2025-03-01'\n");
  // PyYAML's float pattern requires a dot, so 1e20 is written as 1.0e+20. The value 20 keeps its
  // ".0" so that it still reads back as a float.
  EXPECT_EQ(ondrel::util::to_yaml(json{{"f", 1e20}, {"g", 20.0}, {"h", 0.1}}), "f: 1.0e+20\ng: 20.0\nh: 0.1\n");
}

TEST(YamlOutput, CharactersBeyondTheBmpAndTabsInBlocksAreNotEscaped) {
  EXPECT_EQ(ondrel::util::to_yaml(json{{"😀", "rocket 🚀"}}), "😀: rocket 🚀\n");
  // Multi-line text goes into a literal block, where a raw tab is valid and kept as written.
  EXPECT_EQ(ondrel::util::to_yaml(json{{"log", "a\tb\nc\n"}}), "log: |\n  a\tb\n  c\n");
  // Private-use characters the text already holds are never mistaken for stand-ins.
  EXPECT_EQ(ondrel::util::to_yaml(json{{"p", "\xEE\x80\x80 😀"}}), "p: \xEE\x80\x80 😀\n");
}

TEST(YamlOutput, InvalidUtf8BecomesReplacementCharacter) {
  const std::string yaml = ondrel::util::to_yaml(json{{"out", std::string("ab\xff\xfe")}});
  // The bytes 0xFF and 0xFE are each invalid UTF-8. Each one becomes U+FFFD, written as EF BF BD,
  // so two replacement characters follow "ab".
  EXPECT_EQ(yaml, "out: ab\xEF\xBF\xBD\xEF\xBF\xBD\n");
}
