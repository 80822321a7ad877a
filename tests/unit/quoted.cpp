// The quoted form must equal Python's repr() of a text; checked against the interpreter over a
// table of texts and a sweep of code points, plus the cases no JSON text can carry.
#include "util/quoted.h"

#include "python_oracle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "util/utf8.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

using ondrel::testing::run_python;

}  // namespace

TEST(Quoted, ExamplesOfMessages) {
  struct Case {
    std::string value, expected;
  };
  const Case cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"both\"", "'it\\'s \"both\"'"},
      {"C:\\1C\\base", "'C:\\\\1C\\\\base'"},
      {"a\nb\tc\rd", "'a\\nb\\tc\\rd'"},
      {"\x01\x7f", "'\\x01\\x7f'"},
      {"Справочник", "'Справочник'"},
      {"\xC2\xA0", "'\\xa0'"},
      {"\xE2\x80\xA8", "'\\u2028'"},
      {"\xF3\xA0\x80\x81", "'\\U000e0001'"},
      {std::string("a\xff"), "'a\\udcff'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ondrel::util::quoted(c.value), c.expected) << c.value;
  EXPECT_EQ(ondrel::util::quoted_list({"sse", "stdio"}), "['sse', 'stdio']");
  EXPECT_EQ(ondrel::util::quoted_list({}), "[]");
}

TEST(Quoted, MatchesPythonRepr) {
  std::vector<std::string> texts = {"'", "\"", "'\"", "\\'", "a'b\"c", "😀", "\t\n\r\x0b\x0c", "x\u00ad", "\u200b",
                                    "\ufeff", "\u3000", "\u0301", "\ue000", "\U000F0000", "\u0378"};
  // A sweep through Latin, Cyrillic, punctuation, separators and format characters.
  for (char32_t cp = 1; cp < 0x3100; cp += (cp < 0x600 ? 1 : 7)) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string text;
    ondrel::util::append_utf8(text, cp);
    texts.push_back(text);
  }
  const json answer = json::parse(run_python(
      "import json, sys, unicodedata\n"
      "print(json.dumps({'version': unicodedata.unidata_version, 'reprs': [repr(t) for t in json.load(sys.stdin)]}))\n",
      json(texts).dump()));
  const json& expected = answer["reprs"];
  ASSERT_EQ(expected.size(), texts.size());
  // Characters assigned after the interpreter's Unicode version are unassigned to it.
  UVersionInfo python_version{};
  u_versionFromString(python_version, answer["version"].get<std::string>().c_str());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::size_t pos = 0;
    UVersionInfo age{};
    u_charAge(static_cast<UChar32>(ondrel::util::decode_utf8(texts[i], pos)), age);
    if (std::memcmp(age, python_version, sizeof age) > 0) continue;
    EXPECT_EQ(ondrel::util::quoted(texts[i]), expected[i].get<std::string>()) << json(texts[i]).dump();
  }
}
