// Module-check diagnostics: the batch keys and the finding pattern over a table of log lines.
#include "core/onec_diag.h"

#include <gtest/gtest.h>

namespace ondrel::core {
namespace {

// check_batch always starts with /CheckModules. An extension name adds "-Extension <name>" right
// after it. The context flags come last and default to -ThinClient and -Server when none are
// passed.
TEST(CheckBatch, ExtensionAndContexts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(check_batch(), (V{"/CheckModules", "-ThinClient", "-Server"}));
  EXPECT_EQ(check_batch("E"), (V{"/CheckModules", "-Extension", "E", "-ThinClient", "-Server"}));
  // An empty extension name counts as no extension, so no "-Extension" pair with an empty argument
  // is emitted.
  EXPECT_EQ(check_batch(""), (V{"/CheckModules", "-ThinClient", "-Server"}));
  // Contexts that are passed replace the defaults rather than adding to them.
  EXPECT_EQ(check_batch(std::nullopt, {"-Server"}), (V{"/CheckModules", "-Server"}));
  EXPECT_EQ(check_batch("Мое", {"-Server", "-ExternalConnection"}),
            (V{"/CheckModules", "-Extension", "Мое", "-Server", "-ExternalConnection"}));
}

// Each case is one log line. A finding needs a brace that holds a scope word, blank space, an
// object path and "(line,col)" of digits, followed by a colon. The message is the rest of the line
// with its blanks trimmed.
TEST(ParseDiagnostics, PatternTable) {
  // The expected result for the cases that differ from the plain line only in what surrounds the
  // brace.
  const Diagnostic ext1{"CommonModule.Tools.Module", 12, 5, "Variable not defined (x)", "Ext1"};
  struct Case {
    std::string name;
    std::string line;
    // nullopt means the line must give no finding at all.
    std::optional<Diagnostic> finding;
  };
  // At least one character must follow the colon, even a blank. "}:" at the end of a line gives
  // nothing, while "}:   " gives a finding with an empty message.
  const std::vector<Case> cases = {
      {"plain", "{Ext1 CommonModule.Tools.Module(12,5)}: Variable not defined (x)", ext1},
      {"prefix ignored", "2026-12-15 05:00:01  {Ext1 CommonModule.Tools.Module(12,5)}: Variable not defined (x)",
       ext1},
      {"no scope word", "{CommonModule.Tools.Module(12,5)}: Variable not defined (x)", std::nullopt},
      {"blank in parentheses", "{Ext1 CommonModule.Tools.Module(12, 5)}: oops", std::nullopt},
      {"no gap after colon", "{Ext1 CommonModule.Tools.Module(12,5)}:oops", Diagnostic{"CommonModule.Tools.Module", 12, 5, "oops", "Ext1"}},
      {"nothing after colon", "{Ext1 CommonModule.Tools.Module(12,5)}:", std::nullopt},
      {"blank message trims to empty", "{Ext1 M(1,1)}:   ", Diagnostic{"M", 1, 1, "", "Ext1"}},
      {"cyrillic and blanks in the path",
       "{Конфигурация Документ.Заказ клиента.Форма.Форма(3,17)}: Ожидается 'КонецЕсли'",
       Diagnostic{"Документ.Заказ клиента.Форма.Форма", 3, 17, "Ожидается 'КонецЕсли'", "Конфигурация"}},
      {"several blanks and a tab", "{Ext1 \t  Obj.Module  (7,2)}: \t msg  ", Diagnostic{"Obj.Module", 7, 2, "msg", "Ext1"}},
      {"no-break space separates", "{Ext1\u00A0Obj(1,2)}: m", Diagnostic{"Obj", 1, 2, "m", "Ext1"}},
      {"object path may not hold a brace", "{Ext1 A}B(1,2)}: m", std::nullopt},
      {"second brace matches", "{note} then {Ext1 Obj(4,4)}: m", Diagnostic{"Obj", 4, 4, "m", "Ext1"}},
      {"first match wins", "{A X(1,1)}: one {B Y(2,2)}: two", Diagnostic{"X", 1, 1, "one {B Y(2,2)}: two", "A"}},
      {"summary line", "module check found 2 error(s)", std::nullopt},
      {"digits of another script", "{Ext1 Obj(١٢,٥)}: m", Diagnostic{"Obj", 12, 5, "m", "Ext1"}},
      {"letters for a number", "{Ext1 Obj(a,2)}: m", std::nullopt},
  };
  for (const auto& c : cases) {
    // All cases share one loop, so the trace tags any failure with its case name.
    SCOPED_TRACE(c.name);
    const auto found = parse_diagnostics(c.line);
    if (c.finding) {
      // ASSERT ends this iteration before found[0] is read when nothing was parsed.
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0], *c.finding);
    } else {
      EXPECT_TRUE(found.empty());
    }
  }
}

// Lines may end in \r\n, \n or a bare \r. Only the first match on a line counts, so C inside B's
// message is not reported separately.
TEST(ParseDiagnostics, OnePerLineInOrderAcrossLineEnds) {
  const std::string log =
      "{Ext1 A(1,1)}: first\r\n"
      "plain text\n"
      "{Ext1 B(2,2)}: second {Ext1 C(3,3)}: same line\r"
      "{Ext1 D(4,4)}: third\n";
  const auto found = parse_diagnostics(log);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].obj, "A");
  EXPECT_EQ(found[1].obj, "B");
  EXPECT_EQ(found[1].message, "second {Ext1 C(3,3)}: same line");
  EXPECT_EQ(found[2].obj, "D");
  // Empty input gives an empty list rather than an error.
  EXPECT_TRUE(parse_diagnostics("").empty());
}

// as_dict emits the keys in this order. An empty scope drops the "scope" key entirely instead of
// writing an empty string.
TEST(Diagnostic, MappingKeys) {
  EXPECT_EQ((Diagnostic{"O", 1, 2, "m", "E"}.as_dict().dump()),
            R"({"object":"O","line":1,"col":2,"message":"m","scope":"E"})");
  EXPECT_EQ((Diagnostic{"O", 1, 2, "m", ""}.as_dict().dump()), R"({"object":"O","line":1,"col":2,"message":"m"})");
}

}  // namespace
}  // namespace ondrel::core
