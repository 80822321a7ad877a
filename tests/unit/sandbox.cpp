// The task sandbox: the path check and its messages, slugs, text normalisation, writes that stay
// inside their area whatever links were planted there, listing and pruning order, and work trees
// that never modify the reference dump.
#include "core/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform_tree.h"
#include "util/base64.h"

namespace fs = std::filesystem;
using ondrel::core::SandboxError;
using ondrel::core::json;
using ondrel::testing::TempTree;
namespace core = ondrel::core;
namespace support = ondrel::testing;

namespace {

// A std::string copy so expectations can build stored content with +. The empty-text write below
// reports 3 bytes, which is this mark alone.
const std::string BOM(ondrel::core::BOM);

// Returns the SandboxError message. Any other exception type, such as filesystem_error, propagates
// out of the test. When nothing is thrown, the sentinel gives a readable mismatch in EXPECT_EQ.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const SandboxError& e) {
    return e.what();
  }
  return "<no SandboxError>";
}

// Keeps the listing's order, so tests can check the order as well as the contents.
std::vector<std::string> paths_of(const json& listing) {
  std::vector<std::string> out;
  for (const auto& item : listing) out.push_back(item["path"].get<std::string>());
  return out;
}

// Every entry below `root`, as "relative path:type", sorted.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // symlink_status reports a link as a link even when it points at a directory. Such links get
    // no trailing slash, and the iterator does not descend into them by default.
    const auto type = it->symlink_status().type();
    // generic_string gives forward slashes, so the expected sets are written the same way on any
    // platform.
    out.insert(it->path().lexically_relative(root).generic_string() + (type == fs::file_type::directory ? "/" : ""));
  }
  return out;
}

}  // namespace

// ---- path check ----

TEST(SafeRelpath, AcceptsAndCleansRelativePaths) {
  // Backslashes become separators, and empty or "." components are dropped. Outer whitespace,
  // Unicode spaces included, is trimmed, while inner spaces stay ("a /b "). Only an exact ".."
  // component is special, so "..x" and "..." are ordinary names.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a//b/./c.bsl", "a/b/c.bsl"},
      {" Ext/Module.bsl ", "Ext/Module.bsl"},
      {"..x/...", "..x/..."},
      {"CommonModules\\Util\\Ext\\Module.bsl", "CommonModules/Util/Ext/Module.bsl"},
      {"./Configuration.xml", "Configuration.xml"},
      {"Документы/Заказ/Ext/ObjectModule.bsl", "Документы/Заказ/Ext/ObjectModule.bsl"},
      {"\u3000x.bsl\u00a0", "x.bsl"},
      {"ab:c", "ab:c"},  // a colon after more than one letter names nothing special here
      {"1:x", "1:x"},
      {"a /b ", "a /b"},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(core::safe_relpath(raw).generic_string(), expected) << raw;
  }
}

TEST(SafeRelpath, RefusesWithTheRuleThatAppliesFirst) {
  // The order of checks is shown by the overlaps. "/../x" reports absolute, not "..". The last
  // case reports ".." although it also holds a NUL, so the NUL check comes after it. Messages
  // quote the raw input in an escaped form: backslashes doubled, NUL as \x00, and double quotes
  // when the input has a single quote. An absolute path is judged before trimming and quoted with
  // its spaces.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty path"},
      {" \t\n", "empty path"},
      {"\u2003", "empty path"},
      {"/etc/passwd", "absolute path not allowed: '/etc/passwd'"},
      {" /x.bsl ", "absolute path not allowed: ' /x.bsl '"},
      {"\\Windows\\x.bsl", "absolute path not allowed: '\\\\Windows\\\\x.bsl'"},
      {"\\\\host\\share\\x", "absolute path not allowed: '\\\\\\\\host\\\\share\\\\x'"},
      {"/../x", "absolute path not allowed: '/../x'"},
      {"C:\\x.bsl", "drive-qualified path not allowed: 'C:\\\\x.bsl'"},
      {"C:\\Windows", "drive-qualified path not allowed: 'C:\\\\Windows'"},
      {"c:x", "drive-qualified path not allowed: 'c:x'"},
      {"D:/y", "drive-qualified path not allowed: 'D:/y'"},
      {"z:", "drive-qualified path not allowed: 'z:'"},
      {"a/../b", "'..' not allowed in path: 'a/../b'"},
      {"..", "'..' not allowed in path: '..'"},
      {"a\\..\\..\\etc", "'..' not allowed in path: 'a\\\\..\\\\..\\\\etc'"},
      {"it's/..", "'..' not allowed in path: \"it's/..\""},
      {".", "path resolves to nothing: '.'"},
      {"./", "path resolves to nothing: './'"},
      {"./.", "path resolves to nothing: './.'"},
      {".\\\\.", "path resolves to nothing: '.\\\\\\\\.'"},
      {std::string("a\0b.bsl", 7), "NUL character not allowed in path: 'a\\x00b.bsl'"},
      {std::string("x.bsl\0/../../etc", 16), "'..' not allowed in path: 'x.bsl\\x00/../../etc'"},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(message_of([&] { core::safe_relpath(raw); }), expected) << raw;
  }
}

TEST(Inside, FollowsEveryLinkAndFailsClosed) {
  TempTree tmp;
  const fs::path area = tmp / "area";
  fs::create_directories(area / "sub");
  support::write_file(area / "file.txt", "x");
  // alias points at the area itself, loop points at itself, dangling points to a missing file
  // outside, and inner is a relative link to sub.
  fs::create_directory_symlink(area, tmp / "alias");
  fs::create_symlink("loop", area / "loop");
  fs::create_symlink(tmp / "elsewhere/new.bsl", area / "dangling");
  fs::create_directory_symlink("sub", area / "inner");

  EXPECT_TRUE(core::inside(area, area));
  EXPECT_TRUE(core::inside(area, area / "missing/deeper/x.bsl"));    // a missing tail is lexical
  EXPECT_TRUE(core::inside(area, area / "inner/x.bsl"));
  EXPECT_TRUE(core::inside(tmp / "alias", area / "sub"));            // the root resolves too
  // alias/sub/.. lands back in area, so this resolves to area/file.txt.
  EXPECT_TRUE(core::inside(area, tmp / "alias/sub/../file.txt"));
  // area/../area2 is tmp/area2. As a string it starts with tmp/area, so this case requires a
  // per-component comparison, not a text prefix test.
  EXPECT_FALSE(core::inside(area, area / "../area2/x"));
  EXPECT_FALSE(core::inside(area, area / "dangling"));               // judged by its target
  EXPECT_FALSE(core::inside(area, area / "loop/x"));                 // too many links
  EXPECT_FALSE(core::inside(area, area / "file.txt/x"));             // not a directory
  // A parent is never inside its own subdirectory.
  EXPECT_FALSE(core::inside(area / "sub", area));
}

// ---- names ----

TEST(Slug, MakesOneSafeComponent) {
  struct Case {
    std::optional<std::string> value;
    std::string fallback, expected;
  };
  // The cases show the rules. Text is lower-cased, and each run of characters outside letters,
  // digits, ".", "_" and "-" becomes one "-". Dots and dashes are trimmed at the ends, and
  // Cyrillic letters are dropped. When nothing is left, as with "Иванов" or "..", the fallback is
  // used. The result is cut to 80 characters after trimming.
  const std::vector<Case> cases = {
      {" Agent 7 ", "default", "agent-7"},
      {"Иванов", "anonymous", "anonymous"},
      {"Team A/Task#1", "default", "team-a-task-1"},
      {".hidden.", "default", "hidden"},
      {"../../etc", "default", "etc"},
      {"..", "task", "task"},
      {std::nullopt, "default", "default"},
      {"", "x", "x"},
      {"A__b.C-d", "default", "a__b.c-d"},
      {"Задача 12 (срочно)", "default", "12"},
      {std::string(100, 'Q'), "default", std::string(80, 'q')},
      {std::string(79, 'a') + "-b", "default", std::string(79, 'a') + "-"},  // the cut is not stripped again
  };
  for (const auto& c : cases) EXPECT_EQ(core::slug(c.value, c.fallback), c.expected) << c.value.value_or("<none>");
}

TEST(TaskDir, NamesAndCreatesTheTree) {
  TempTree tmp;
  // Leaving out the create flag only computes paths. The identity and the empty task id fall back
  // to "anonymous" and "task".
  const auto named = core::task_dir(tmp.path(), "Иванов", "");
  EXPECT_EQ(named.root, tmp.path() / "anonymous" / "task");
  EXPECT_FALSE(fs::exists(tmp.path() / "anonymous"));  // naming touches nothing

  // Creating makes ext, overlay and logs, but not the work tree.
  const auto task = core::task_dir(tmp.path(), "Agent 7", "Fix #12", true);
  EXPECT_TRUE(fs::is_directory(task.ext()));
  EXPECT_TRUE(fs::is_directory(task.overlay()));
  EXPECT_TRUE(fs::is_directory(task.logs()));
  EXPECT_FALSE(fs::exists(task.work()));
  // Running the same call again on existing directories must not throw.
  core::task_dir(tmp.path(), "Agent 7", "Fix #12", true);  // existing directories are fine

  const json expected = {{"identity", "agent-7"},
                         {"task_id", "fix-12"},
                         {"root", (tmp.path() / "agent-7/fix-12").string()},
                         {"ext", (tmp.path() / "agent-7/fix-12/ext").string()},
                         {"overlay", (tmp.path() / "agent-7/fix-12/overlay").string()}};
  // Comparing dumps pins the key order as well: identity, task_id, root, ext, overlay. logs and
  // work are not reported.
  EXPECT_EQ(task.as_dict().dump(), expected.dump());
  EXPECT_EQ(task.area("overlay"), task.overlay());
  // Only ext and overlay are valid area names. Anything else, the work directory's name included,
  // is refused with this message.
  EXPECT_EQ(message_of([&] { task.area("_work"); }), "unknown area '_work' (expected 'ext' or 'overlay')");
}

TEST(FileSuffix, LastDotOfTheLastComponent) {
  // The suffix comes from the last component only ("a.b/c" has none) and keeps its case. The
  // text-suffix check ignores case, but a partial match such as ".bs" does not count.
  EXPECT_EQ(core::file_suffix("Forms/Form.bsl"), ".bsl");
  EXPECT_EQ(core::file_suffix("README"), "");
  EXPECT_EQ(core::file_suffix("a.b/c"), "");
  EXPECT_EQ(core::file_suffix("x.tar.XML"), ".XML");
  EXPECT_TRUE(core::is_text_suffix(".XML"));
  EXPECT_TRUE(core::is_text_suffix(".Json"));
  EXPECT_FALSE(core::is_text_suffix(".bin"));
  EXPECT_FALSE(core::is_text_suffix(""));
  EXPECT_FALSE(core::is_text_suffix(".bs"));
}

// ---- text normalisation ----

TEST(NormaliseText, StoresUtf8WithBomAndCrlf) {
  const std::string cp1251_privet = "\xcf\xf0\xe8\xe2\xe5\xf2\x98";  // 0x98 breaks cp1251, odd length UTF-16...
  const std::string utf16 = std::string("\xff\xfe" "A\0\0\x98\n\0", 8);  // ...while this is UTF-16
  struct Case {
    std::string name, data, suffix, stored;
    std::vector<std::string> fixes;
  };
  // Fixes are always listed in the order decoding, line endings, mark. "line endings normalised"
  // appears whenever there is a line break, even one already in CRLF, and never for one-line text.
  // Each lone CR becomes CRLF, so CR CR LF gives two line breaks. Only one leading mark is taken
  // as the BOM; a second one stays as content. Files with a non-text suffix or no suffix are
  // stored byte for byte with no fixes.
  const std::vector<Case> cases = {
      {"LF text", "Procedure A()\nEndProcedure\n", ".bsl", BOM + "Procedure A()\r\nEndProcedure\r\n",
       {"line endings normalised", "BOM added"}},
      {"already normalised", BOM + "A\r\nB\r\n", ".bsl", BOM + "A\r\nB\r\n", {"line endings normalised"}},
      {"lone CR and mixed", "a\rb\r\nc\n", ".txt", BOM + "a\r\nb\r\nc\r\n", {"line endings normalised", "BOM added"}},
      {"CR CR LF", "a\r\r\nb", ".md", BOM + "a\r\n\r\nb", {"line endings normalised", "BOM added"}},
      {"one line with BOM", BOM + "x", ".xml", BOM + "x", {}},
      {"one line", "x", ".os", BOM + "x", {"BOM added"}},
      {"empty", "", ".bsl", BOM, {"BOM added"}},
      {"upper-case suffix", "<a/>\n", ".XML", BOM + "<a/>\r\n", {"line endings normalised", "BOM added"}},
      {"two marks keep one", BOM + BOM + "x", ".bsl", BOM + BOM + "x", {}},
      {"cp1251", "\xcf\xf0\xe8\xe2\xe5\xf2\r\n", ".bsl", BOM + "Привет\r\n",
       {"decoded as cp1251", "line endings normalised", "BOM added"}},
      {"utf-16 with mark", utf16, ".bsl", BOM + "A\u9800\r\n", {"decoded as utf-16", "line endings normalised", "BOM added"}},
      {"undecodable", cp1251_privet, ".bsl", cp1251_privet, {"undecodable text — stored as-is"}},
      {"not text", "a\nb\x98", ".png", "a\nb\x98", {}},
      {"no suffix", "a\n", "", "a\n", {}},
  };
  for (const auto& c : cases) {
    // normalise_text returns the stored bytes and the list of fixes applied.
    const auto [stored, fixes] = core::normalise_text(c.data, c.suffix);
    EXPECT_EQ(stored, c.stored) << c.name;
    EXPECT_EQ(fixes, c.fixes) << c.name;
  }
}

TEST(Sha1, BytesAndFilesAgree) {
  // Standard SHA-1 digests as lowercase hex, for the empty input and "abc".
  EXPECT_EQ(core::sha1_bytes(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(core::sha1_bytes("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  TempTree tmp;
  // Two full chunks plus a partial one, so sha1_file must carry state across chunk reads and hash
  // the short tail.
  std::string big(core::HASH_CHUNK * 2 + 12345, '\0');
  // Varying byte values, so a chunk that is skipped or read twice would change the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  support::write_file(tmp / "big.bin", big);
  EXPECT_EQ(core::sha1_file(tmp / "big.bin"), core::sha1_bytes(big));
  // A missing file throws filesystem_error; it does not return an empty digest.
  EXPECT_THROW(core::sha1_file(tmp / "missing"), fs::filesystem_error);
}

TEST(Base64, StandardVectorsAndRoundTrips) {
  // The vectors cover no padding, one "=" and two "=". The last one uses "+" and "/", so the
  // encoder uses the standard alphabet, not the URL-safe one.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"}};
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(ondrel::util::encode_base64(bytes), text);
    EXPECT_EQ(ondrel::util::decode_base64_strict(text), bytes);
  }
  std::string bytes;
  // Lengths 0 to 299 cover every remainder modulo 3 many times over.
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(ondrel::util::decode_base64_strict(ondrel::util::encode_base64(bytes)), bytes) << i;
    bytes += static_cast<char>(i * 37 + 11);
  }
}

// ---- writing ----

class WriteFile : public ::testing::Test {
 protected:
  // area is one task area and outside is a sibling directory. Its victim.txt must never change,
  // whatever links are planted.
  TempTree tmp;
  fs::path area = tmp / "task/ext";
  fs::path outside = tmp / "outside";
  void SetUp() override {
    fs::create_directories(area);
    fs::create_directories(outside);
    support::write_file(outside / "victim.txt", "untouched");
  }
  // Passes text content with no base64.
  core::WriteResult text(const std::string& rel, const std::string& content) {
    return core::write_file(area, rel, content, std::nullopt);
  }
};

TEST_F(WriteFile, NormalisesThenKeepsAnUnchangedFileUntouched) {
  // The leading space and the doubled slash are cleaned, and the result reports the cleaned
  // relative path.
  const auto first = text(" Ext//Module.bsl", "A = 1;\n");
  EXPECT_EQ(first.path, "Ext/Module.bsl");
  EXPECT_EQ(first.action, "written");
  EXPECT_EQ(first.fixes, (std::vector<std::string>{"line endings normalised", "BOM added"}));
  const std::string stored = BOM + "A = 1;\r\n";
  EXPECT_EQ(support::read_file(area / "Ext/Module.bsl"), stored);
  EXPECT_EQ(first.sha1, core::sha1_bytes(stored));
  EXPECT_EQ(first.bytes, stored.size());

  // The mtime is moved two days back, so any rewrite of an unchanged file would show.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(area / "Ext/Module.bsl", old);
  // The normalised bytes equal the file, so nothing is written. The fixes are still reported for
  // the content as given.
  const auto again = text("Ext/Module.bsl", "A = 1;\n");
  EXPECT_EQ(again.action, "unchanged");
  EXPECT_EQ(again.sha1, first.sha1);
  EXPECT_EQ(again.fixes, first.fixes);
  EXPECT_EQ(fs::last_write_time(area / "Ext/Module.bsl"), old);

  // Same size, other bytes: rewritten.
  EXPECT_EQ(text("Ext/Module.bsl", "A = 2;\n").action, "written");
  EXPECT_EQ(support::read_file(area / "Ext/Module.bsl"), BOM + "A = 2;\r\n");
  // The write leaves no .part sibling behind.
  EXPECT_FALSE(fs::exists(area / "Ext/Module.bsl.part"));
}

TEST_F(WriteFile, ContentFromTextOrBase64) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\x98", 10);
  // base64 content with a non-text suffix is stored byte for byte.
  const auto picture = core::write_file(area, "Pic.png", std::nullopt, ondrel::util::encode_base64(png));
  EXPECT_EQ(support::read_file(area / "Pic.png"), png);
  EXPECT_TRUE(picture.fixes.empty());

  // Decoded base64 with a text suffix goes through the same normalisation as text.
  const auto notes = core::write_file(area, "notes.txt", std::nullopt, ondrel::util::encode_base64("a\nb"));
  EXPECT_EQ(support::read_file(area / "notes.txt"), BOM + "a\r\nb");

  // Decoding applies to base64 content too, and adds the decoding fix in front.
  const auto legacy =
      core::write_file(area, "Legacy.bsl", std::nullopt, ondrel::util::encode_base64("\xc4\xe0\n"));  // "Да" in cp1251
  EXPECT_EQ(support::read_file(area / "Legacy.bsl"), BOM + "Да\r\n");
  EXPECT_EQ(legacy.fixes, (std::vector<std::string>{"decoded as cp1251", "line endings normalised", "BOM added"}));

  // Empty text still becomes a file holding the 3-byte mark.
  EXPECT_EQ(text("Empty/Module.bsl", "").bytes, 3u);
  EXPECT_EQ(support::read_file(area / "Empty/Module.bsl"), BOM);

  // Passing false as the fifth argument turns normalisation off, so the bytes are stored as given
  // and no fixes are reported.
  const auto raw = core::write_file(area, "raw.bsl", std::string("a\n"), std::nullopt, false);
  EXPECT_EQ(support::read_file(area / "raw.bsl"), "a\n");
  EXPECT_TRUE(raw.fixes.empty());
}

TEST_F(WriteFile, RefusesUnusableContent) {
  // Both sources, even empty ones, are refused. The message starts with the path exactly as given,
  // so the leading space in " a.bsl" is kept.
  EXPECT_EQ(message_of([&] { core::write_file(area, "a.bsl", std::string(), std::string()); }),
            "a.bsl: give either text or content_b64, not both");
  EXPECT_EQ(message_of([&] { core::write_file(area, " a.bsl", std::nullopt, std::nullopt); }),
            " a.bsl: no content (need text or content_b64)");
  // The path check comes first.
  EXPECT_EQ(message_of([&] { core::write_file(area, "../a.bsl", std::nullopt, std::nullopt); }),
            "'..' not allowed in path: '../a.bsl'");
  // Each input must be refused: missing or extra padding, whitespace, URL-safe characters, padding
  // in the middle, non-ASCII bytes and a trailing CRLF. Only the message shape is checked: a
  // non-empty reason in parentheses.
  for (const std::string bad : {"QQ", "QQ=", "QUJD\n", "QU JD", "QUJ-", "QUJ_", "QQ==QQ==", "Q===", "QUJD=", "====",
                                "\xd0\x90QUJ", "QUJDRA==\r\n"}) {
    const std::string message = message_of([&] { core::write_file(area, "x.bin", std::nullopt, bad); });
    EXPECT_TRUE(message.starts_with("x.bin: content_b64 is not valid base64 (") && message.ends_with(")") &&
                message.size() > std::string("x.bin: content_b64 is not valid base64 ()").size())
        << bad << " -> " << message;
  }
  // Three characters fail the length rule. In the next case the newline's position is counted from
  // zero (0 and 1 for "QU", so 2) and shown escaped.
  EXPECT_EQ(message_of([&] { core::write_file(area, "x.bin", std::nullopt, "QUJ"); }),
            "x.bin: content_b64 is not valid base64 (padded length must be a multiple of 4, got 3)");
  EXPECT_EQ(message_of([&] { core::write_file(area, "x.bin", std::nullopt, "QU\nJD"); }),
            "x.bin: content_b64 is not valid base64 (character '\\n' at position 2 is not in the base64 alphabet)");
  // Refused writes create nothing.
  EXPECT_FALSE(fs::exists(area / "x.bin"));
  EXPECT_FALSE(fs::exists(area / "a.bsl"));

  // The empty text is valid base64 for no bytes.
  core::write_file(area, "empty.bin", std::nullopt, std::string());
  EXPECT_EQ(fs::file_size(area / "empty.bin"), 0u);
}

TEST_F(WriteFile, PlantedLinksNeverLeadOut) {
  // Every planted route below is refused. dangling.bsl would create a file outside. "up" resolves
  // to the task directory, so up/overlay/x.bsl would reach the sibling area. out/back.bsl ends
  // back in the area but passes through outside, so the write judges the route and not only the
  // final target.
  fs::create_directory_symlink(outside, area / "out");                     // a directory that leads out
  fs::create_symlink(outside / "new.bsl", area / "dangling.bsl");          // a file that would appear outside
  fs::create_symlink(outside / "victim.txt", area / "victim.txt");         // an existing file outside
  fs::create_directory_symlink("..", area / "up");                         // relative, to the task
  fs::create_symlink(area / "inner.bsl", outside / "back.bsl");            // out and back in again
  const std::set<std::string> before = tree_of(tmp.path() / "outside");

  for (const std::string rel : {"out/x.bsl", "dangling.bsl", "victim.txt", "up/overlay/x.bsl", "out/back.bsl", "up"}) {
    EXPECT_EQ(message_of([&] { text(rel, "x\n"); }), "path escapes the sandbox: '" + rel + "'");
  }
  // Nothing was created, changed or removed outside.
  EXPECT_EQ(tree_of(tmp.path() / "outside"), before);
  EXPECT_EQ(support::read_file(outside / "victim.txt"), "untouched");
  // The route through "up" did not even create the overlay directory.
  EXPECT_FALSE(fs::exists(tmp / "task/overlay"));

  // A link that stays inside is followed like any path.
  fs::create_directories(area / "real");
  // A relative link to a directory inside the area is followed, and the file lands in real/.
  fs::create_directory_symlink("real", area / "alias");
  EXPECT_EQ(text("alias/m.bsl", "x").action, "written");
  EXPECT_TRUE(fs::is_regular_file(area / "real/m.bsl"));
}

TEST_F(WriteFile, PlantedPartSiblingCannotRedirectTheWrite) {
  // The two .part names are links pointing outside, one at an existing file and one at a missing
  // file. Third.bsl.part is a stale regular file. None of them may receive the write.
  fs::create_symlink(outside / "victim.txt", area / "Module.bsl.part");
  fs::create_symlink(outside / "fresh.txt", area / "Other.bsl.part");
  support::write_file(area / "Third.bsl.part", "stale half");
  EXPECT_EQ(text("Module.bsl", "new\n").action, "written");
  EXPECT_EQ(text("Other.bsl", "new\n").action, "written");
  EXPECT_EQ(text("Third.bsl", "new\n").action, "written");
  EXPECT_EQ(support::read_file(outside / "victim.txt"), "untouched");
  EXPECT_FALSE(fs::exists(outside / "fresh.txt"));
  for (const char* name : {"Module.bsl", "Other.bsl", "Third.bsl"}) {
    // Each target ends as a regular file, not as the planted link, and every .part entry is gone,
    // links included.
    EXPECT_EQ(fs::symlink_status(area / name).type(), fs::file_type::regular) << name;
    EXPECT_EQ(support::read_file(area / name), BOM + "new\r\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(area / (std::string(name) + ".part"))));
  }
  // Files are created with the usual mode under the process umask.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // For example, a mask of 022 gives 0666 & ~022 = 0644.
  EXPECT_EQ(static_cast<mode_t>(fs::status(area / "Module.bsl").permissions()), 0666 & ~mask);
}

TEST_F(WriteFile, ADirectoryInTheWayIsAnOperatingSystemError) {
  // A directory at the target name makes the write throw filesystem_error, not SandboxError. The
  // directory and its contents survive, and no .part file is left.
  fs::create_directories(area / "Module.bsl/inner");
  EXPECT_THROW(text("Module.bsl", "x"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(area / "Module.bsl/inner"));
  EXPECT_FALSE(fs::exists(area / "Module.bsl.part"));
}

// ---- listing and pruning ----

TEST(ListFiles, PathOrderWithHashesAndSizes) {
  TempTree tmp;
  const fs::path area = tmp / "ext";
  // The order is per component. "a" sorts before "a-c" and "a.b", although "/" comes after "-" and
  // "." as a byte. "A" comes before "a", and the two-byte UTF-8 "Я" comes after every ASCII name.
  // The link and the empty directory are not listed.
  for (const char* rel : {"b", "a/z", "a.b", "a-c/x", "A", "a/y/deep.bsl", "Я.bsl", "z.bsl"}) {
    support::write_file(area / rel, std::string("content of ") + rel);
  }
  fs::create_symlink(tmp / "ext/b", area / "link-to-b");  // links are not regular files of the area
  fs::create_directories(area / "empty");
  const json listing = core::list_files(area);
  EXPECT_EQ(paths_of(listing),
            (std::vector<std::string>{"A", "a/y/deep.bsl", "a/z", "a-c/x", "a.b", "b", "z.bsl", "Я.bsl"}));
  // Entry 1 is a/y/deep.bsl, with the digest and byte count of its content.
  EXPECT_EQ(listing[1]["sha1"], core::sha1_bytes("content of a/y/deep.bsl"));
  EXPECT_EQ(listing[1]["bytes"], std::string("content of a/y/deep.bsl").size());
  // "path" is the first key of each entry.
  EXPECT_EQ(std::string(listing[0].begin().key()), "path");

  // A missing area and a path that is a regular file both give an empty listing rather than an
  // error.
  EXPECT_TRUE(core::list_files(tmp / "missing").empty());
  EXPECT_TRUE(core::list_files(area / "b").empty());

  // "a" ends first and is a prefix of "a-c" at component level, so "a/z" sorts first. The plain
  // string order would put it last.
  EXPECT_TRUE(core::path_less("a/z", "a-c"));
  EXPECT_FALSE(core::path_less("a-c", "a/z"));
  EXPECT_TRUE(core::path_less("a", "a/b"));
  EXPECT_FALSE(core::path_less("a", "a"));
  EXPECT_TRUE(core::path_less("z", "\xd0\xaf"));  // code point order: 'Я' after every ASCII letter
}

TEST(Prune, DeletesInReversePathOrderAndKeepsTheArea) {
  TempTree tmp;
  const fs::path area = tmp / "overlay";
  for (const char* rel : {"Documents/X.xml", "Documents/X/Ext/ObjectModule.bsl", "Documents/Y.xml", "Catalogs/C.xml",
                          "Configuration.xml"}) {
    support::write_file(area / rel, "x");
  }
  fs::create_directories(area / "Empty/Deeper");
  support::write_file(tmp / "elsewhere.txt", "keep me");
  fs::create_symlink(tmp / "elsewhere.txt", area / "Documents/link.txt");

  // Every entry not in the keep list is deleted, and the deleted paths are returned in reverse
  // path order. In path order they are Catalogs/C.xml, Documents/X/Ext/ObjectModule.bsl,
  // Documents/Y.xml, Documents/link.txt, since "X" < "X.xml" and "Y" < "l". Emptied and empty
  // directories go too (Catalogs/, Documents/X/, Empty/). The link is removed as an entry, and its
  // target outside survives.
  const auto deleted = core::prune(area, {"Documents/X.xml", "Configuration.xml"});
  EXPECT_EQ(deleted, (std::vector<std::string>{"Documents/link.txt", "Documents/Y.xml",
                                               "Documents/X/Ext/ObjectModule.bsl", "Catalogs/C.xml"}));
  EXPECT_EQ(tree_of(area), (std::set<std::string>{"Configuration.xml", "Documents/", "Documents/X.xml"}));
  EXPECT_EQ(support::read_file(tmp / "elsewhere.txt"), "keep me");

  // With nothing kept, the rest goes in reverse order: "Documents" sorts after
  // "Configuration.xml", so it goes first. The area directory itself stays.
  EXPECT_EQ(core::prune(area, {}), (std::vector<std::string>{"Documents/X.xml", "Configuration.xml"}));
  EXPECT_TRUE(fs::is_directory(area));
  EXPECT_TRUE(fs::is_empty(area));
  // A missing area gives an empty result rather than an error.
  EXPECT_TRUE(core::prune(tmp / "missing", {}).empty());
}

// ---- work trees ----

class Materialise : public ::testing::Test {
 protected:
  TempTree tmp;
  fs::path reference = tmp / "configs/erp";
  fs::path overlay = tmp / "task/overlay";
  fs::path work = tmp / "task/_work";

  // Four files and one empty directory. The 0640 mode on Y.xml lets the copy test check that modes
  // are kept.
  void make_reference(const fs::path& root) {
    support::write_file(root / "Configuration.xml", "<Configuration/>");
    support::write_file(root / "Documents/X.xml", "reference X");
    support::write_file(root / "Documents/Y.xml", "reference Y");
    support::write_file(root / "Catalogs/C/Ext/ObjectModule.bsl", "reference module");
    fs::create_directories(root / "Empty");
    fs::permissions(root / "Documents/Y.xml", fs::perms(0640));
  }
};

TEST_F(Materialise, LinksTheReferenceAndCopiesTheOverlayOnTop) {
  make_reference(reference);
  support::write_file(overlay / "Documents/X.xml", "overlay X");
  support::write_file(overlay / "Documents/New.xml", "overlay new");
  support::write_file(overlay / "Zeta/Added.bsl", "added");
  fs::create_directories(overlay / "NoFiles/Here");
  // A file left in the work tree by an earlier build must not survive.
  support::write_file(work / "stale.xml", "from the last load");

  // On one file system all four reference files are hard-linked. "replaced" lists overlay files
  // that the reference already has, and "added" lists new ones in path order. An overlay directory
  // with no files is not carried over.
  const json result = core::materialise(reference, overlay, work);
  const json expected = {{"work_dir", work.string()},
                         {"reference_files", 4},
                         {"linked", 4},
                         {"copied", 0},
                         {"replaced", {"Documents/X.xml"}},
                         {"added", {"Documents/New.xml", "Zeta/Added.bsl"}}};
  EXPECT_EQ(result.dump(), expected.dump());

  EXPECT_EQ(support::read_file(reference / "Documents/X.xml"), "reference X");
  EXPECT_EQ(support::read_file(work / "Documents/X.xml"), "overlay X");
  // The replaced file is a separate file, so writing it left the reference alone. The untouched
  // Y.xml shares the reference's inode.
  EXPECT_FALSE(fs::equivalent(work / "Documents/X.xml", reference / "Documents/X.xml"));
  EXPECT_TRUE(fs::equivalent(work / "Documents/Y.xml", reference / "Documents/Y.xml"));
  EXPECT_TRUE(fs::is_directory(work / "Empty"));
  EXPECT_FALSE(fs::exists(work / "stale.xml"));
  EXPECT_FALSE(fs::exists(work / "NoFiles"));
  EXPECT_FALSE(fs::exists(reference / "Documents/New.xml"));

  // A rebuild starts from the reference again.
  fs::remove(overlay / "Documents/X.xml");
  const json second = core::materialise(reference, overlay, work);
  EXPECT_EQ(second["replaced"], json::array());
  EXPECT_EQ(support::read_file(work / "Documents/X.xml"), "reference X");
}

TEST_F(Materialise, MissingReferenceOrOverlay) {
  // A missing reference is a SandboxError, and the work tree is never created.
  EXPECT_EQ(message_of([&] { core::materialise(reference, overlay, work); }),
            "reference dump not found: " + reference.string());
  EXPECT_FALSE(fs::exists(work));
  make_reference(reference);
  // A missing overlay counts as empty.
  const json result = core::materialise(reference, tmp / "no-overlay", work);
  EXPECT_EQ(result["reference_files"], 4);
  EXPECT_EQ(result["added"], json::array());
}

TEST_F(Materialise, AnOverlayFileWhereTheWorkTreeHasADirectoryIsAnError) {
  make_reference(reference);
  // The overlay has a file named "Documents" where the reference has a directory. This fails with
  // filesystem_error, and the reference content is unchanged.
  support::write_file(overlay / "Documents", "a file where a directory is");
  EXPECT_THROW(core::materialise(reference, overlay, work), fs::filesystem_error);
  EXPECT_EQ(support::read_file(reference / "Documents/X.xml"), "reference X");
}

// Hard links cannot cross file systems: the reference on tmpfs, the work tree on the temporary
// directory's file system.
TEST_F(Materialise, CopiesWithModeAndTimesWhenLinksAreImpossible) {
  struct stat shm {}, tmpdir {};
  // The test is skipped when /dev/shm is missing or shares a device with the temporary directory,
  // since links would then succeed.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &tmpdir) != 0 || shm.st_dev == tmpdir.st_dev) {
    GTEST_SKIP() << "no second file system (/dev/shm) beside " << tmp.path();
  }
  // mkdtemp fills in the XXXXXX in place, through the string's writable buffer.
  std::string shm_template = "/dev/shm/ondrel-sandbox-XXXXXX";
  ASSERT_NE(::mkdtemp(shm_template.data()), nullptr);
  const fs::path other_fs = shm_template;
  const fs::path far_reference = other_fs / "erp";
  make_reference(far_reference);
  // A month-old mtime, together with the 0640 mode, lets the test check that the copy keeps both.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  fs::last_write_time(far_reference / "Documents/Y.xml", old);
  support::write_file(overlay / "Documents/X.xml", "overlay X");

  const json result = core::materialise(far_reference, overlay, work);
  // Every link fails across devices, so all four files fall back to copying.
  EXPECT_EQ(result["linked"], 0);
  EXPECT_EQ(result["copied"], 4);
  EXPECT_EQ(result["reference_files"], 4);
  EXPECT_EQ(result["replaced"], json::array({"Documents/X.xml"}));
  EXPECT_EQ(support::read_file(work / "Catalogs/C/Ext/ObjectModule.bsl"), "reference module");
  EXPECT_EQ(fs::status(work / "Documents/Y.xml").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::last_write_time(work / "Documents/Y.xml"), old);
  EXPECT_EQ(support::read_file(far_reference / "Documents/X.xml"), "reference X");
  // The /dev/shm directory lies outside tmp, so it is removed here.
  fs::remove_all(other_fs);
}

// The old work tree could not be removed, and what is left there is a hard link to a reference
// file: the link step fails on it, and the copy that replaces it must not write through it.
TEST_F(Materialise, ALeftoverLinkToTheReferenceIsNeverWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the work tree to an unprivileged user";
  make_reference(reference);
  // X is world-writable, so an unprivileged process could change the reference through the
  // leftover link if materialise wrote to it.
  fs::permissions(reference / "Documents/X.xml", fs::perms(0666));
  fs::permissions(reference / "Documents/Y.xml", fs::perms(0644));
  fs::permissions(tmp.path(), fs::perms(0755));
  fs::create_directories(work / "Documents");
  // A hard link to the reference, planted where the overlay will replace X.xml.
  fs::create_hard_link(reference / "Documents/X.xml", work / "Documents/X.xml");
  fs::permissions(work, fs::perms(0777));
  // Sticky and owned by root: the unprivileged user may add entries but not remove root's link.
  fs::permissions(work / "Documents", fs::perms(01777));
  support::write_file(overlay / "Documents/X.xml", "overlay X");
  // The task directory is opened so the unprivileged user can rebuild under it.
  fs::permissions(tmp / "task", fs::perms(0777));

  const bool refused = support::as_unprivileged_user([&] {
    try {
      core::materialise(reference, overlay, work);
    } catch (const fs::filesystem_error&) {
      return true;
    }
    return false;
  });
  // refused must be true: materialise has to fail with filesystem_error and not finish the build.
  EXPECT_TRUE(refused);
  // Both reference files keep their content after the failed build.
  EXPECT_EQ(support::read_file(reference / "Documents/X.xml"), "reference X");
  EXPECT_EQ(support::read_file(reference / "Documents/Y.xml"), "reference Y");
}
