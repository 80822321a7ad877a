/*
 * Tests the audit log: key-name masking of secrets in arguments, the UTC timestamp format, one
 * JSON line per record with a fixed key order, silent failure when the log cannot be written,
 * tail's tolerance of damaged lines and its reading from the end, and that concurrent writers
 * never interleave lines. The fixture gives each test its own directory under the temporary
 * directory and reads the log back as lines.
 */
#include "core/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using ondrel::core::AuditLog;
using ondrel::core::json;

namespace {

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps tests apart and the pid keeps concurrent runs apart; remove_all first
    // clears anything left by an interrupted run.
    dir_ = fs::temp_directory_path() / ("ondrel-audit-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path log_path() const { return dir_ / "logs" / "audit.log"; }

  std::vector<std::string> lines() const {
    std::ifstream in(log_path(), std::ios::binary);
    std::vector<std::string> out;
    // getline drops the newline but keeps a carriage return, so line sizes plus one per line add
    // up to the file size.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  void write_raw(const std::string& content) const {
    fs::create_directories(log_path().parent_path());
    std::ofstream(log_path(), std::ios::binary) << content;
  }

  fs::path dir_;
};

}  // namespace

TEST_F(AuditTest, MaskingGoesByKeyNameAtEveryDepth) {
  struct Case {
    json args, expected;
  };
  // Masking goes by key names only: a name containing a secret-like word such as pass, key or
  // token, in any case, turns the whole value into "***" whatever its type, at any depth and
  // inside arrays of objects, so monkey and bypass are masked; names given as values, as in
  // fields, and sentences mentioning a password stay untouched.
  const Case cases[] = {
      {{{"name", "p"}, {"fields", json::array({"ib_password"})}}, {{"name", "p"}, {"fields", json::array({"ib_password"})}}},
      {{{"token", "abc"}, {"relay_url", "http://relay"}}, {{"token", "***"}, {"relay_url", "http://relay"}}},
      {{{"env", {{"DB_PASS", "s"}, {"HOST", "h"}}}}, {{"env", {{"DB_PASS", "***"}, {"HOST", "h"}}}}},
      {{{"envs", json::array({{{"DB_PASS", "s"}, {"HOST", "h"}}, {{"Api_Key", 1}}})}},
       {{"envs", json::array({{{"DB_PASS", "***"}, {"HOST", "h"}}, {{"Api_Key", "***"}}})}}},
      {{{"monkey", "m"}, {"bypass", "b"}, {"keep_venv", true}, {"execute", false}, {"PWD", ""}},
       {{"monkey", "***"}, {"bypass", "***"}, {"keep_venv", true}, {"execute", false}, {"PWD", "***"}}},
      {{{"secrets", {{"a", 1}}}, {"db_password", nullptr}, {"note", "my password is x"}},
       {{"secrets", "***"}, {"db_password", "***"}, {"note", "my password is x"}}},
      {{{"ТОКЕН", "т"}, {"\xE2\x84\xAA" "EY", "kelvin"}}, {{"ТОКЕН", "т"}, {"\xE2\x84\xAA" "EY", "***"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ondrel::core::mask_secrets(c.args), c.expected) << c.args.dump();
}

TEST(AuditTimestamp, UtcWithMicrosecondsUnlessZero) {
  using namespace std::chrono;
  const auto at = [](long long micros) { return system_clock::time_point(duration_cast<system_clock::duration>(microseconds(micros))); };
  // A zero fraction drops the dot entirely, while any nonzero fraction is written as six digits,
  // so a single microsecond shows as .000001.
  EXPECT_EQ(ondrel::core::audit_timestamp(at(1740832496789012LL)), "2025-03-01T12:34:56.789012+00:00");
  EXPECT_EQ(ondrel::core::audit_timestamp(at(1740832496000000LL)), "2025-03-01T12:34:56+00:00");
  EXPECT_EQ(ondrel::core::audit_timestamp(at(1740832496000001LL)), "2025-03-01T12:34:56.000001+00:00");
  // One microsecond before the epoch must floor to the previous second with .999999, not truncate
  // toward zero.
  EXPECT_EQ(ondrel::core::audit_timestamp(at(-1)), "1969-12-31T23:59:59.999999+00:00");
}

TEST_F(AuditTest, RecordWritesOneJsonLinePerEntry) {
  const AuditLog log(log_path());
  log.record("set_profile", {{"name", "p"}, {"ib_password", "hunter2"}});
  log.record("ext_verify", json::object(), "error", "Ошибка компиляции «модуль»");
  log.record("list_tasks", nullptr, "noop", "");

  const std::vector<std::string> written = lines();
  ASSERT_EQ(written.size(), 3u);
  // The pattern fixes the exact layout: keys in the order ts, tool, status, args, a space after
  // each colon and comma, status ok by default and the password masked.
  const std::regex first(
      R"(\{"ts": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", "tool": "set_profile", "status": "ok", "args": \{"name": "p", "ib_password": "\*\*\*"\}\})");
  EXPECT_TRUE(std::regex_match(written[0], first)) << written[0];
  // Non-ASCII detail text is written as raw UTF-8 characters, not as escapes.
  EXPECT_NE(written[1].find(R"("status": "error", "args": {}, "detail": "Ошибка компиляции «модуль»"})"), std::string::npos)
      << written[1];
  // An empty detail is left out entirely, and null arguments are written as an empty object.
  EXPECT_EQ(written[2].find("detail"), std::string::npos);
  EXPECT_NE(written[2].find(R"("args": {})"), std::string::npos);
  // Three extra bytes for three records: each record ends with exactly one newline and nothing
  // else is written.
  EXPECT_EQ(fs::file_size(log_path()), written[0].size() + written[1].size() + written[2].size() + 3);

  const std::vector<json> entries = log.tail();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1]["detail"], "Ошибка компиляции «модуль»");
  EXPECT_EQ(entries[0]["args"]["ib_password"], "***");
  EXPECT_EQ(entries[2]["tool"], "list_tasks");
}

TEST_F(AuditTest, MissingDirectoryIsRecreatedAndFailuresAreSilent) {
  const AuditLog log(log_path());
  log.record("a");
  // Removing the logs directory after a write checks that a later record creates the directory
  // again.
  fs::remove_all(log_path().parent_path());
  log.record("b");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find(R"("tool": "b")"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(log_path().c_str(), &info), 0);
  // The log file gets no group or other permission bits.
  EXPECT_EQ(info.st_mode & 0077, 0u);

  // A directory where the log should be: nothing written, nothing thrown.
  const AuditLog blocked(dir_ / "blocked");
  fs::create_directories(dir_ / "blocked");
  EXPECT_NO_THROW(blocked.record("x", {{"a", 1}}));
  EXPECT_TRUE(blocked.tail().empty());
}

TEST_F(AuditTest, TailSkipsDamagedLinesWhichStillCount) {
  const AuditLog log(log_path());
  EXPECT_TRUE(log.tail().empty());  // no file yet

  const std::string one = R"({"ts": "t", "tool": "one", "status": "ok", "args": {}})";
  const std::string two = R"({"ts": "t", "tool": "two", "status": "ok", "args": {}})";
  struct Case {
    std::string content;
    std::size_t limit;
    std::vector<std::string> tools;
  };
  // Each case gives file content, a limit and the tools expected back: a cut-off last line,
  // invalid UTF-8, a blank line and non-object JSON each use up one slot of the limit without
  // giving an entry, while CRLF endings and a missing final newline still parse.
  const Case cases[] = {
      {one + "\n" + two + "\n{\"ts\": \"cut sh", 2, {"two"}},
      {one + "\n" + two + "\n", 2, {"one", "two"}},
      {one + "\n" + two, 1, {"two"}},
      {one + "\n" + two + "\n", 5, {"one", "two"}},
      {one + "\n{\"bad\": \"\xff\xfe\"}\n" + two + "\n", 3, {"one", "two"}},
      {one + "\n\n" + two + "\n", 2, {"two"}},
      {one + "\r\n" + two + "\r\n", 2, {"one", "two"}},
      {one + "\n[1, 2]\n42\n" + two + "\n", 4, {"one", "two"}},
      {"", 3, {}},
      {one + "\n", 0, {}},
  };
  for (const Case& c : cases) {
    // write_raw truncates the file, so no case sees an earlier case's lines.
    write_raw(c.content);
    std::vector<std::string> tools;
    for (const json& entry : log.tail(c.limit)) tools.push_back(entry["tool"].get<std::string>());
    EXPECT_EQ(tools, c.tools) << c.content;
  }
}

TEST_F(AuditTest, TailReadsBackwardsAcrossBlocksLikeAWholeFileRead) {
  // Lines of many lengths, so that block boundaries fall everywhere; compared with splitting the
  // whole file.
  std::string content;
  std::vector<std::string> tools;
  for (int i = 0; i < 3000; ++i) {
    // Padding of (i * 7919) % 700 x's varies widely, for example 219 for i = 1 and 438 for i = 2,
    // so line ends land at every kind of offset.
    const std::string tool = "t" + std::to_string(i) + std::string(static_cast<std::size_t>((i * 7919) % 700), 'x');
    content += R"({"tool": ")" + tool + "\"}\n";
    tools.push_back(tool);
  }
  write_raw(content);
  const AuditLog log(log_path());
  // Limits below, at and above the 3000 lines check that the count is clamped to the lines present
  // and that the newest entries come back in file order.
  for (std::size_t limit : {1u, 2u, 63u, 64u, 65u, 500u, 1999u, 2999u, 3000u, 3001u}) {
    const std::vector<json> entries = log.tail(limit);
    const std::size_t expected = std::min<std::size_t>(limit, tools.size());
    ASSERT_EQ(entries.size(), expected) << limit;
    for (std::size_t i = 0; i < expected; ++i) {
      ASSERT_EQ(entries[i]["tool"], tools[tools.size() - expected + i]) << limit << " " << i;
    }
  }
}

TEST_F(AuditTest, ConcurrentWritersNeverInterleaveLines) {
  const AuditLog log(log_path());
  constexpr int THREADS = 8;
  constexpr int ENTRIES = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < ENTRIES; ++i) {
        // Details of 4000 bytes or more, different for each thread, make each line long enough
        // that a write split into pieces would show up as mixed lines.
        log.record("writer", {{"thread", t}, {"i", i}}, "ok", std::string(4000 + static_cast<std::size_t>(t * 97), 'a' + t));
      }
    });
  }
  for (auto& w : writers) w.join();
  const std::vector<std::string> written = lines();
  ASSERT_EQ(written.size(), static_cast<std::size_t>(THREADS * ENTRIES));
  std::vector<int> next(THREADS, 0);
  for (const std::string& line : written) {
    // Parsing without exceptions yields a discarded value on a mixed line, which fails is_object
    // instead of aborting the whole test.
    const json entry = json::parse(line, nullptr, false);
    ASSERT_TRUE(entry.is_object()) << line.substr(0, 100);
    const int t = entry["args"]["thread"].get<int>();
    // Entries from one thread must appear in the order that thread wrote them.
    EXPECT_EQ(entry["args"]["i"].get<int>(), next[t]++);
    EXPECT_EQ(entry["detail"].get<std::string>(), std::string(4000 + static_cast<std::size_t>(t * 97), 'a' + t));
  }
}
