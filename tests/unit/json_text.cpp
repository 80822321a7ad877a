// JSON text is checked against Python's json.dumps over one table of values (one interpreter run).
#include "util/json_text.h"

#include "python_oracle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace fs = std::filesystem;
using ondrel::util::json;

namespace {

using ondrel::testing::run_python;

// A Python script that reads one JSON array from stdin. For each value it prints three texts in a
// fixed order: non-ASCII kept, ASCII-escaped, and indented by 2 with non-ASCII kept. Indices 0, 1
// and 2 below rely on that order.
const char* DUMP_ALL = R"(
import json, sys
out = []
for value in json.load(sys.stdin):
    out.append([json.dumps(value, ensure_ascii=False), json.dumps(value), json.dumps(value, indent=2, ensure_ascii=False)])
print(json.dumps(out))
)";

}  // namespace

// The table covers key order, empty containers, non-ASCII and control characters, float-formatting
// boundaries, the 64-bit integer limits, deep nesting and top-level scalars.
TEST(JsonText, MatchesPythonJsonDumps) {
  const std::vector<json> values = {
      json::object(),
      json::array(),
      json{{"ts", "2025-03-01T12:34:56.789012+00:00"}, {"tool", "set_profile"}, {"status", "ok"},
           {"args", {{"name", "p"}, {"fields", json::array({"ib_password"})}}}},
      json{{"z", 1}, {"a", json::object()}, {"m", json::array()}, {"n", nullptr}, {"t", true}, {"f", false}},
      json{{"detail", "Справочник «Номенклатура» — ok"}, {"emoji", "😀 and 𝄞"}, {"ctl", "\x01\x1f\x7f\b\f\n\r\t\"\\/"}},
      json{{"floats", json::array({20.0, 0.1, 1e20, 1e16, 1e15, 1e-5, 1e-4, 123456789.123, -0.0, 5e-324, 1.7976931348623157e308, 2.5})}},
      json{{"ints", json::array({0, -1, 9223372036854775807LL, -9223372036854775807LL - 1, 18446744073709551615ULL})}},
      json::array({json::array({json::array()}), json{{"deep", {{"deeper", json::array({1, {{"x", "y"}}})}}}}}),
      json("top-level text"),
      json(3.0),
      json(nullptr),
      json{{"\u2028 separator", "\u00e9\u0301 combining"}},
  };
  // All values go to the interpreter as one array in a single run, and the answer is parsed back
  // as one array.
  const json dumped = json::parse(run_python(DUMP_ALL, json(values).dump()));
  ASSERT_EQ(dumped.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Index 0 is compared with `dump_line(v)`, index 1 with the ASCII-escaped `dump_line(v,
    // true)`, and index 2 with `dump_indented(v)`.
    EXPECT_EQ(ondrel::util::dump_line(values[i]), dumped[i][0].get<std::string>()) << i;
    EXPECT_EQ(ondrel::util::dump_line(values[i], true), dumped[i][1].get<std::string>()) << i;
    EXPECT_EQ(ondrel::util::dump_indented(values[i]), dumped[i][2].get<std::string>()) << i;
  }
}

TEST(JsonText, SpecialFloatsAndInvalidUtf8) {
  EXPECT_EQ(ondrel::util::dump_line(json::array({std::numeric_limits<double>::infinity(),
                                                 -std::numeric_limits<double>::infinity(),
                                                 std::numeric_limits<double>::quiet_NaN()})),
            "[Infinity, -Infinity, NaN]");
  EXPECT_EQ(ondrel::util::dump_line(json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(ondrel::util::dump_line(json(std::string("a\xff")), true), "\"a\\ufffd\"");
  // The indented form puts each array element on its own line, two spaces deeper than its parent.
  EXPECT_EQ(ondrel::util::dump_indented(json{{"a", json::array({1, 2})}}), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
}
