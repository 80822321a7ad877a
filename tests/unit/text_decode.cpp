/*
 * Tests the text decoding helpers. Strict decoding yields nothing as soon as any input is
 * ill-formed, while lossy decoding puts U+FFFD in place of each bad part. decode_first tries a
 * chain of encodings strictly and falls back to lossy UTF-8. The line-ending, trim, split and
 * code-point helpers are tested too. decode_strict results are compared with strings and also
 * tested for falsiness, so it returns an optional-like value.
 */
#include "util/text_decode.h"

#include <gtest/gtest.h>

namespace ondrel::util {
namespace {

// The UTF-8 bytes of U+FFFD, the replacement character that lossy decoding emits.
const std::string FFFD = "\xEF\xBF\xBD";

TEST(DecodeUtf8, StrictAcceptsOnlyWellFormedText) {
  EXPECT_EQ(decode_strict("plain ж €", Encoding::utf8), "plain ж €");
  EXPECT_EQ(decode_strict("\xEF\xBB\xBFx", Encoding::utf8), "\xEF\xBB\xBFx");  // the mark is kept
  EXPECT_EQ(decode_strict("\xEF\xBB\xBFx", Encoding::utf8_sig), "x");
  EXPECT_EQ(decode_strict("\xEF\xBB\xBF\xEF\xBB\xBFx", Encoding::utf8_sig), "\xEF\xBB\xBFx");  // only one dropped
  EXPECT_EQ(decode_strict("", Encoding::utf8_sig), "");
  // Each of these is refused whole; strict decoding neither skips nor repairs a byte.
  for (std::string_view bad : {"\xff", "a\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    EXPECT_FALSE(decode_strict(bad, Encoding::utf8)) << bad;
  }
}

TEST(DecodeUtf8, LossyReplacesEachMaximalIllFormedPart) {
  // The same replacements as the common "maximal subpart" practice (Python, browsers).
  struct Case {
    std::string bytes;
    std::string text;
  };
  // A truncated sequence that was valid so far counts as one part, so its bytes give a single
  // FFFD. Bytes that cannot continue a sequence are replaced one for one.
  const std::vector<Case> cases = {
      {"\xE2\x82", FFFD},
      {"\xED\xA0\x80", FFFD + FFFD + FFFD},
      {"\xF0\x9F\x98" "a", FFFD + "a"},
      {"\xC0\xAF", FFFD + FFFD},
      {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
      {"a\x80" "b", "a" + FFFD + "b"},
      {"\xE2\x82\xE2\x82\xAC", FFFD + "€"},
      {"ok", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_lossy(c.bytes, Encoding::utf8), c.text);
}

// 0x98 is the only byte that cp1251 decoding leaves undefined: strict decoding rejects it, and
// lossy decoding replaces each occurrence.
TEST(DecodeCp1251, CyrillicAndTheOneUndefinedByte) {
  // "Бухгалтерия €" in windows-1251.
  const std::string bytes = "\xC1\xF3\xF5\xE3\xE0\xEB\xF2\xE5\xF0\xE8\xFF \x88";
  EXPECT_EQ(decode_strict(bytes, Encoding::cp1251), "Бухгалтерия €");
  EXPECT_EQ(decode_strict("\xB8\xA8", Encoding::cp1251), "ёЁ");
  EXPECT_FALSE(decode_strict("abc\x98", Encoding::cp1251));
  EXPECT_EQ(decode_lossy("a\x98" "b\x98", Encoding::cp1251), "a" + FFFD + "b" + FFFD);
  // Every other byte decodes.
  std::string all;
  for (int b = 0; b < 256; ++b) {
    if (b != 0x98) all += static_cast<char>(b);
  }
  EXPECT_TRUE(decode_strict(all, Encoding::cp1251));
}

// utf16 consumes a byte order mark and assumes little-endian without one; a surrogate pair becomes
// one four-byte UTF-8 character.
TEST(DecodeUtf16, ByteOrderMarksPairsAndBrokenUnits) {
  const std::string le_text("\x1F\x04\x40\x04", 4);  // "Пр"
  EXPECT_EQ(decode_strict(le_text, Encoding::utf16_le), "Пр");
  EXPECT_EQ(decode_strict(std::string("\x04\x1F\x04\x40", 4), Encoding::utf16_be), "Пр");
  EXPECT_EQ(decode_strict("\xFF\xFE" + le_text, Encoding::utf16), "Пр");
  EXPECT_EQ(decode_strict(std::string("\xFE\xFF\x04\x1F", 4), Encoding::utf16), "П");
  EXPECT_EQ(decode_strict(le_text, Encoding::utf16), "Пр");  // no mark: little-endian
  EXPECT_EQ(decode_strict(std::string("\x3D\xD8\x00\xDE", 4), Encoding::utf16_le), "\xF0\x9F\x98\x80");
  // A lone high surrogate and an odd trailing byte fail strictly, and each becomes one FFFD when
  // decoding lossily.
  const std::string lone("\x3D\xD8" "a\x00", 4);
  EXPECT_FALSE(decode_strict(lone, Encoding::utf16_le));
  EXPECT_EQ(decode_lossy(lone, Encoding::utf16_le), FFFD + "a");
  EXPECT_FALSE(decode_strict(std::string("a\x00" "b", 3), Encoding::utf16_le));
  EXPECT_EQ(decode_lossy(std::string("a\x00" "b", 3), Encoding::utf16_le), "a" + FFFD);
}

TEST(DecodeFirst, TakesTheFirstStrictFitThenFallsBackToLossyUtf8) {
  const std::initializer_list<Encoding> chain = {Encoding::utf8_sig, Encoding::cp1251};
  const Decoded utf8 = decode_first("\xEF\xBB\xBF[Касса]", chain);
  EXPECT_EQ(utf8.text, "[Касса]");
  EXPECT_EQ(utf8.encoding, Encoding::utf8_sig);
  const Decoded cp = decode_first("[\xCA\xE0\xF1\xF1\xE0]", chain);
  EXPECT_EQ(cp.text, "[Касса]");
  EXPECT_EQ(cp.encoding, Encoding::cp1251);
  // The byte 0x98 rules out cp1251, and the bytes are not valid UTF-8, so the lossy fallback runs;
  // it also drops the mark, which leaves two FFFDs.
  const Decoded lossy = decode_first("\xEF\xBB\xBF\x98\xCA", chain);
  EXPECT_TRUE(lossy.lossy);
  EXPECT_EQ(lossy.text, FFFD + FFFD);
  EXPECT_EQ(encoding_name(Encoding::utf16_be), "utf-16-be");
}

// Lone carriage returns also become newlines. trim also strips no-break and ideographic spaces.
// split_lines also splits on the line separator and form feed, and drops only the empty piece
// after a final terminator. Code-point helpers count characters, not bytes.
TEST(TextHelpers, LineEndsTrimSplitTailLower) {
  EXPECT_EQ(normalize_newlines("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
  EXPECT_EQ(trim(" \t\u00A0x y\u3000\n"), "x y");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("жж"), "жж");
  EXPECT_EQ(split_lines("a\r\nb\rc\nd\u2028e\x0c" "f\n"), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(split_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(split_lines("").empty());
  EXPECT_EQ(last_code_points("абвгд", 2), "гд");
  EXPECT_EQ(last_code_points("аб", 5), "аб");
  EXPECT_EQ(last_code_points("аб", 0), "");
  EXPECT_EQ(count_code_points("a€ж\xF0\x9F\x98\x80"), 4u);
  EXPECT_EQ(to_lower("FILE Srvr ФАЙЛ"), "file srvr файл");
}

}  // namespace
}  // namespace ondrel::util
