/*
 * Tests turning infobase list files into JSON records. read_list_file supplies the text, decoding
 * UTF-8 with or without a leading mark, or windows-1251, and replacing bytes neither accepts.
 * parse_list splits the text into named sections of key=value fields, and infobase_entry turns one
 * section's Connect string into a record of kind, target and server, ref and file parts.
 * list_infobases merges the records of several files. The last test checks list_platforms and
 * list_hbk, the JSON views of the platform directories, with the files built under a TempTree by
 * the platform_tree.h helpers.
 */
#include "core/onec_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform_tree.h"

namespace ondrel::core {
namespace {

using ondrel::testing::FakeBuild;
using ondrel::testing::TempTree;
using ondrel::testing::add_build;
using ondrel::testing::write_file;

// Builds the record infobase_entry is expected to return, with keys in parameter order. Tests that
// expect a "source" key add it afterwards.
json entry(const std::string& name, const std::string& kind, const std::string& target, const std::string& srvr,
           const std::string& ref, const std::string& file) {
  return {{"name", name}, {"kind", kind}, {"target", target}, {"srvr", srvr}, {"ref", ref}, {"file", file}};
}

// at() throws when the text gives no section, so a malformed case fails loudly instead of reading
// out of range.
json first_entry(const std::string& text) { return infobase_entry(parse_list(text).at(0)); }

// Lines before the first section are dropped, and names, keys and values are trimmed of blanks.
// Lines without "=" and blank lines are skipped. A repeated key keeps its last value, which is why
// ID ends as 43.
TEST(ParseList, SectionsFieldsAndIgnoredLines) {
  const std::string text =
      "Connect=File=\"ignored\";\n"  // before the first section
      "  [ Trade base ]  \n"
      "Connect=File=\"C:\\Bases\\Trade\";\n"
      "ID = 42 \n"
      "no equals sign here\n"
      "\n"
      "ID=43\n"
      "[Empty]\n"
      "[Next]\r\n"
      "Key=a=b\n";
  const auto sections = parse_list(text);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].name, "Trade base");
  EXPECT_EQ(sections[0].fields, (std::map<std::string, std::string>{{"Connect", "File=\"C:\\Bases\\Trade\";"}, {"ID", "43"}}));
  EXPECT_EQ(sections[1].name, "Empty");
  EXPECT_TRUE(sections[1].fields.empty());
  EXPECT_EQ(sections[2].fields.at("Key"), "a=b");  // split at the first "="
  // A section without Connect gives kind "unknown", with every other field empty.
  EXPECT_EQ(infobase_entry(sections[1]), entry("Empty", "unknown", "", "", "", ""));
}

// Inside Connect, keys ignore case and the blanks around "=" and ";", but the Connect field name
// itself is case-sensitive. File beats Srvr, though srvr and ref are still reported, and the last
// of repeated keys wins. A server target is "srvr/ref" even when ref is empty. An unrecognised
// string is kept whole as the target.
TEST(InfobaseEntry, KindsFromTheConnectionString) {
  struct Case {
    std::string section;
    json expected;
  };
  const std::vector<Case> cases = {
      {"[Acc]\nConnect=File=\"D:\\Bases\\Acc\";", entry("Acc", "file", "D:\\Bases\\Acc", "", "", "D:\\Bases\\Acc")},
      {"[Acc]\nConnect=Srvr=\"srv1\";Ref=\"acc\";", entry("Acc", "server", "srv1/acc", "srv1", "acc", "")},
      {"[Acc]\nConnect=Srvr=\"srv1:1541\";", entry("Acc", "server", "srv1:1541/", "srv1:1541", "", "")},
      {"[Acc]\nConnect=FILE = \"/b/acc\" ;", entry("Acc", "file", "/b/acc", "", "", "/b/acc")},
      {"[Acc]\nConnect=srvr=\"s\";REF=\"r\";", entry("Acc", "server", "s/r", "s", "r", "")},
      {"[Acc]\nconnect=File=\"/b/acc\";", entry("Acc", "unknown", "", "", "", "")},  // key is case-sensitive
      {"[Acc]\nConnect=Srvr=\"s\";File=\"/f\";Ref=\"r\";", entry("Acc", "file", "/f", "s", "r", "/f")},
      {"[Web]\nConnect=ws=\"http://host/acc\";", entry("Web", "unknown", "ws=\"http://host/acc\";", "", "", "")},
      {"[Acc]\nConnect=File=\"/old\";File=\"/new\";", entry("Acc", "file", "/new", "", "", "/new")},
      {"[Acc]\nConnect=Файл=\"x\";Srvr=\"s\";", entry("Acc", "server", "s/", "s", "", "")},
  };
  for (const auto& c : cases) EXPECT_EQ(first_entry(c.section), c.expected) << c.section;
}

TEST(ParseConnect, UnicodeWordKeysAreLowerCased) {
  // Keys are runs of word characters in any script, lower-cased. A pair needs a quoted value, so
  // noquote=e is dropped, and "bad key" keeps only the word next to "=".
  const auto pairs = parse_connect("ФАЙЛ=\"a\"; Ключ_2 = \"b c\";bad key=\"d\";noquote=e;");
  EXPECT_EQ(pairs, (std::map<std::string, std::string>{{"файл", "a"}, {"ключ_2", "b c"}, {"key", "d"}}));
  EXPECT_TRUE(parse_connect("").empty());
}

// A file with a leading mark and CRLF endings must parse to the same record as plain LF UTF-8, and
// the mark must not leak into the first section name.
TEST(ReadListFile, Utf8WithMarkAndCrLfReadsLikePlainUtf8) {
  TempTree tmp;
  const std::string body = "[Склад]\nConnect=File=\"/bases/склад\";\n";
  write_file(tmp / "plain.v8i", body);
  std::string crlf;
  // Rebuilds the body with each \n turned into \r\n.
  for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_file(tmp / "bom.v8i", "\xEF\xBB\xBF" + crlf);
  const auto plain = parse_list(read_list_file(tmp / "plain.v8i"));
  const auto bom = parse_list(read_list_file(tmp / "bom.v8i"));
  ASSERT_EQ(bom.size(), 1u);
  EXPECT_EQ(infobase_entry(bom[0]), infobase_entry(plain[0]));
  EXPECT_EQ(bom[0].name, "Склад");
}

// Bytes that are not valid UTF-8 but fit windows-1251 are decoded with that code page, Cyrillic
// section names included.
TEST(ReadListFile, Windows1251WithCyrillicSectionNames) {
  TempTree tmp;
  // [Бухгалтерия] / Connect=File="C:\Базы\Бух"; / [Зарплата] / Connect=Srvr="srv";Ref="zp";
  write_file(tmp / "ibases.v8i",
             "[\xC1\xF3\xF5\xE3\xE0\xEB\xF2\xE5\xF0\xE8\xFF]\r\n"
             "Connect=File=\"C:\\\xC1\xE0\xE7\xFB\\\xC1\xF3\xF5\";\r\n"
             "[\xC7\xE0\xF0\xEF\xEB\xE0\xF2\xE0]\r\n"
             "Connect=Srvr=\"srv\";Ref=\"zp\";\r\n");
  const auto sections = parse_list(read_list_file(tmp / "ibases.v8i"));
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(infobase_entry(sections[0]), entry("Бухгалтерия", "file", "C:\\Базы\\Бух", "", "", "C:\\Базы\\Бух"));
  EXPECT_EQ(infobase_entry(sections[1]), entry("Зарплата", "server", "srv/zp", "srv", "zp", ""));
}

// The last fallback replaces the bad bytes instead of throwing. Only a missing file raises
// filesystem_error.
TEST(ReadListFile, UndecodableTextNeverFails) {
  TempTree tmp;
  // Not UTF-8, and 0x98 rules out windows-1251: the last resort replaces.
  write_file(tmp / "broken.v8i", "\xEF\xBB\xBF[a\x98\xCA]\n");
  const auto sections = parse_list(read_list_file(tmp / "broken.v8i"));
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].name, "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_THROW(read_list_file(tmp / "absent.v8i"), fs::filesystem_error);
}

TEST(ListInfobases, ListThatCannotBeReadFails) {
  // Root is needed so as_unprivileged_user can switch to a user who cannot read the owner-only
  // file.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempTree tmp;
  // Others may still enter the directory, so the failure comes from the file's own mode and not
  // from reaching it.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  write_file(tmp / "ibases.v8i", "[Secret]\nConnect=File=\"/x\";\n");
  fs::permissions(tmp / "ibases.v8i", fs::perms::owner_read | fs::perms::owner_write);
  const DiscoverySources sources{"linux", {}, {tmp / "ibases.v8i"}};
  EXPECT_TRUE(ondrel::testing::as_unprivileged_user([&] {
    try {
      // Unlike a missing list, which is skipped, an unreadable list must surface as a
      // filesystem_error whose text names the permission problem.
      list_infobases(sources);
    } catch (const fs::filesystem_error& e) {
      return std::string(e.what()).find("Permission denied") != std::string::npos;
    }
    return false;
  }));
}

// Files are read in the given order and missing ones are skipped. Each name is kept from its first
// occurrence, so the second "Trade" and the older file's "HR" are dropped. Each record gains
// "source", the file it came from.
TEST(ListInfobases, FirstOccurrenceOfANameWinsAcrossFiles) {
  TempTree tmp;
  const fs::path user = tmp / "home/.1C/1cestart/ibases.v8i";
  const fs::path older = tmp / "home/.1cv8/1C/1cestart/ibases.v8i";
  write_file(user, "[Trade]\nConnect=File=\"/user/trade\";\n[HR]\nConnect=Srvr=\"s\";Ref=\"hr\";\n[Trade]\nConnect=File=\"/dup\";\n");
  write_file(older, "[HR]\nConnect=File=\"/older/hr\";\n[Acc]\nConnect=File=\"/older/acc\";\n");
  const DiscoverySources sources{"linux", {}, {user, tmp / "missing.v8i", older}};
  const json list = list_infobases(sources);
  ASSERT_EQ(list.size(), 3u);
  json trade = entry("Trade", "file", "/user/trade", "", "", "/user/trade");
  trade["source"] = user.string();
  json hr = entry("HR", "server", "s/hr", "s", "hr", "");
  hr["source"] = user.string();
  json acc = entry("Acc", "file", "/older/acc", "", "", "/older/acc");
  acc["source"] = older.string();
  EXPECT_EQ(list, json::array({trade, hr, acc}));
  // No list files give an empty JSON array, not null.
  EXPECT_EQ(list_infobases(DiscoverySources{"linux", {}, {}}), json::array());
}

// list_platforms puts the newest version first. list_hbk lists help files by name within each
// build, newest build first, each with its size in bytes.
TEST(ListPlatformsAndHbk, MappingsNewestFirst) {
  TempTree tmp;
  const fs::path old_bin = add_build(tmp.path(), FakeBuild("8.3.24.1467").designer().ibcmd().rac().hbk({"shlang_ru.hbk", "shcntx_ru.hbk"}));
  const fs::path new_bin = add_build(tmp.path(), FakeBuild("8.3.25.1257").ibcmd().hbk({"1cv8_ru.hbk"}));
  // Rewrites this file to 1234 bytes so size is shown to be read from disk. The other files keep
  // the 17 bytes the helper wrote.
  write_file(new_bin / "1cv8_ru.hbk", std::string(1234, 'x'));
  const DiscoverySources sources{"linux", {tmp.path()}, {}};

  const json platforms = list_platforms(sources);
  ASSERT_EQ(platforms.size(), 2u);
  EXPECT_EQ(platforms[0]["version"], "8.3.25.1257");
  EXPECT_EQ(platforms[1]["capabilities"], json({"designer", "ibcmd", "rac"}));

  const json hbk = list_hbk(sources);
  const json expected = json::array({
      {{"name", "1cv8_ru.hbk"}, {"path", (new_bin / "1cv8_ru.hbk").string()}, {"size", 1234}},
      {{"name", "shcntx_ru.hbk"}, {"path", (old_bin / "shcntx_ru.hbk").string()}, {"size", 17}},
      {{"name", "shlang_ru.hbk"}, {"path", (old_bin / "shlang_ru.hbk").string()}, {"size", 17}},
  });
  EXPECT_EQ(hbk, expected);
  EXPECT_EQ(list_hbk(DiscoverySources{"linux", {}, {}}), json::array());
}

}  // namespace
}  // namespace ondrel::core
