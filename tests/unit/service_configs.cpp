// The onec.configs.yaml registry on real files: the older shapes of `configs` read and rewritten
// in canonical form, every other key kept in place, encoding and style of the written file, the
// empty and broken documents, and rewrites from several threads that must not lose an entry.
#include "core/service_configs.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform_tree.h"

namespace ondrel::core {
namespace {

using ondrel::testing::read_file;
using ondrel::testing::TempTree;
using ondrel::testing::write_file;

// Each test works on onec.configs.yaml inside an etc subdirectory of its own temporary tree. The
// missing-file test deletes that subdirectory to check that an upsert recreates it.
class ServiceConfigsTest : public ::testing::Test {
 protected:
  fs::path file() const { return tmp_ / "etc" / "onec.configs.yaml"; }
  TempTree tmp_;
};

// The empty flow list `configs: []` is replaced by a block list at the same position. Port stays
// above it and rag below it, and every other line is written back unchanged.
TEST_F(ServiceConfigsTest, SpecimenFileGetsItsFirstEntryInPlace) {
  write_file(file(), "transport: sse\nhost: 127.0.0.1\nport: 8766\nconfigs: []\nrag: false\n");
  const json out = upsert_onec_config(file(), "buh", "/srv/stack/data/configs/buh");
  EXPECT_EQ(out.at("action"), "added");
  EXPECT_EQ(out.at("slug"), "buh");
  EXPECT_EQ(out.at("path"), "/srv/stack/data/configs/buh");
  EXPECT_EQ(read_file(file()),
            "transport: sse\nhost: 127.0.0.1\nport: 8766\nconfigs:\n- name: buh\n  path: /srv/stack/data/configs/buh\n"
            "rag: false\n");
}

// A mapping of name to path is listed as name/path objects in mapping order, a=/x then b=/y. The
// upsert appends c and stores all three as a list, while the nested extra mapping keeps its
// values.
TEST_F(ServiceConfigsTest, LegacyMappingIsListedAndRewrittenAsList) {
  write_file(file(), "configs:\n  a: /x\n  b: /y\nextra:\n  keep: [1, 2]\n  when: 2025-03-01\n");
  EXPECT_EQ(list_onec_configs(file()), json::parse(R"([{"name":"a","path":"/x"},{"name":"b","path":"/y"}])"));

  const json out = upsert_onec_config(file(), "c", "/z");
  EXPECT_EQ(out.at("action"), "added");
  EXPECT_EQ(out.at("configs").size(), 3u);
  const json doc = load_onec_configs(file());
  EXPECT_EQ(doc.at("configs"),
            json::parse(R"([{"name":"a","path":"/x"},{"name":"b","path":"/y"},{"name":"c","path":"/z"}])"));
  EXPECT_EQ(doc.at("extra").at("keep"), json::parse("[1, 2]"));
  // Key order of the document is kept: configs stays first.
  EXPECT_EQ(doc.begin().key(), "configs");
}

TEST_F(ServiceConfigsTest, ListItemsOfEveryShape) {
  write_file(file(),
             "configs:\n- /plain\n- name: a\n  path: /old\n  note: kept\n- 42\n- [nested]\n- null\n- name: a\n"
             "  path: /second\n");
  // Of the six items only three are listed. The plain string becomes an entry with a path and no
  // name, both mappings named a are kept, and 42, the nested list and null are skipped.
  const json listed = list_onec_configs(file());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], json::parse(R"({"path":"/plain"})"));

  // The first entry of that name is updated, its other keys stay; the text item has no name.
  json out = upsert_onec_config(file(), "a", "/new");
  EXPECT_EQ(out.at("action"), "updated");
  EXPECT_EQ(out.at("configs")[1], json::parse(R"({"name":"a","path":"/new","note":"kept"})"));
  EXPECT_EQ(out.at("configs")[2].at("path"), "/second");
  // The name /plain matches nothing because the text item has no name, so it is added. The
  // rewritten list keeps only the three usable items plus this one, hence 4.
  out = upsert_onec_config(file(), "/plain", "/p");
  EXPECT_EQ(out.at("action"), "added");
  EXPECT_EQ(load_onec_configs(file()).at("configs").size(), 4u);
}

TEST_F(ServiceConfigsTest, ConfigsOfAnotherTypeCountsAsEmpty) {
  // A configs value that is a number, a string or null, or a missing configs key, lists as an
  // empty array instead of failing.
  for (const char* text : {"configs: 7\n", "configs: text\n", "configs:\n", "other: 1\n"}) {
    SCOPED_TRACE(text);
    write_file(file(), text);
    EXPECT_EQ(list_onec_configs(file()), json::array());
  }
}

TEST_F(ServiceConfigsTest, MissingEmptyAndNullDocumentsAreEmptyMappings) {
  EXPECT_EQ(load_onec_configs(file()), json::object());
  // Empty, whitespace-only, null, tilde, byte-order-mark-only and comment-only texts all load as
  // an empty mapping.
  for (const char* text : {"", "\n  \n", "null\n", "~\n", "\xEF\xBB\xBF", "# only a comment\n"}) {
    SCOPED_TRACE(text);
    write_file(file(), text);
    EXPECT_EQ(load_onec_configs(file()), json::object());
  }
  // An upsert on a missing file creates it and its directory.
  fs::remove_all(tmp_ / "etc");
  EXPECT_EQ(upsert_onec_config(file(), "x", "/x").at("action"), "added");
  // The new file holds only the configs key, since there was no document to keep.
  EXPECT_EQ(read_file(file()), "configs:\n- name: x\n  path: /x\n");
}

TEST_F(ServiceConfigsTest, ByteOrderMarkReadNonAsciiWrittenAsIsWithoutMark) {
  // The leading byte-order mark is skipped on read and not written back. Cyrillic names and paths
  // are written as the characters themselves, and the existing entry with the same name is updated
  // in place.
  write_file(file(), "\xEF\xBB\xBF" "заметка: Бухгалтерия 3.0\nconfigs:\n- name: бух\n  path: /данные/бух\n");
  const json out = upsert_onec_config(file(), "бух", "/srv/конфиги/бух");
  EXPECT_EQ(out.at("action"), "updated");
  const std::string text = read_file(file());
  EXPECT_EQ(text, "заметка: Бухгалтерия 3.0\nconfigs:\n- name: бух\n  path: /srv/конфиги/бух\n");
}

TEST_F(ServiceConfigsTest, StringsThatLookLikeOtherTypesStayStrings) {
  // Quoted numbers and a quoted yes must stay quoted when the file is rewritten; otherwise
  // reloading would turn them into an integer, a float and a boolean.
  write_file(file(), "port: '8766'\nversion: '8.3'\nflag: 'yes'\nrag: false\n");
  upsert_onec_config(file(), "on", "/srv/on");
  const json doc = load_onec_configs(file());
  EXPECT_EQ(doc.at("port"), "8766");
  EXPECT_EQ(doc.at("version"), "8.3");
  EXPECT_EQ(doc.at("flag"), "yes");
  EXPECT_EQ(doc.at("rag"), false);
  EXPECT_EQ(doc.at("configs")[0].at("name"), "on");
}

TEST_F(ServiceConfigsTest, BrokenDocumentsFailAndAreLeftAlone) {
  // A top-level sequence, a plain scalar and an unterminated flow list are rejected by both
  // loading and upserting, and the file text must stay byte for byte as written.
  for (const char* text : {"- a\n- b\n", "just text\n", "configs: [\n"}) {
    SCOPED_TRACE(text);
    write_file(file(), text);
    EXPECT_THROW(load_onec_configs(file()), OnecConfigsError);
    EXPECT_THROW(upsert_onec_config(file(), "x", "/x"), OnecConfigsError);
    EXPECT_EQ(read_file(file()), text);
  }
}

// Four threads each add 25 distinct names, s0-0 to s3-24, to one file. All 100 entries must
// remain, so each read-modify-write has to see the one before it.
TEST_F(ServiceConfigsTest, ConcurrentUpsertsKeepEveryEntry) {
  write_file(file(), "transport: sse\n");
  constexpr int PER_THREAD = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        upsert_onec_config(file(), "s" + std::to_string(t) + "-" + std::to_string(i), "/p");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(list_onec_configs(file()).size(), 4u * PER_THREAD);
  EXPECT_EQ(load_onec_configs(file()).at("transport"), "sse");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "etc"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace ondrel::core
