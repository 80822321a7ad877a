/*
 * Exercises load_settings against YAML files written into a per-test temporary directory. It
 * covers the defaults, values read from the file and their case folding, and command-line
 * overrides on top. It also covers the conversion of loaded YAML values into typed fields, the
 * exact error messages, which paths give values at all, and stack-root expansion through
 * _resolve_path. In the fixture, write puts text into a file, load passes that file and any
 * overrides to load_settings, and error_of turns a SettingsError into its message so failure cases
 * compare as strings.
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using ondrel::config::load_settings;
using ondrel::config::Overrides;
using ondrel::config::Settings;
using ondrel::config::SettingsError;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name so no two tests or test processes
    // share a directory. It is canonicalised because resolved stack roots are compared against
    // paths built from it.
    dir_ = fs::temp_directory_path() / ("ondrel-settings-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override {
    // Owner permissions are added back before removal so remove_all can enter the directory
    // whatever mode it was left in.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  std::string write(const std::string& content, const std::string& name = "ondrel.yaml") const {
    const fs::path path = dir_ / name;
    // Binary mode writes the bytes unchanged, including the byte-order mark and the invalid UTF-8
    // used by the decoder tests.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  Settings load(const std::string& content, const Overrides& overrides = {}) const {
    return load_settings(write(content), overrides);
  }

  // The message of the settings error that loading raises, or "" when it loads.
  std::string error_of(const std::string& content, const Overrides& overrides = {}) const {
    try {
      load(content, overrides);
    } catch (const SettingsError& e) {
      return e.what();
    }
    return "";
  }

  fs::path dir_;
};

// Message expected whenever neither the file nor the overrides give a non-empty stack root; this
// check runs before any other field is validated.
const std::string REQUIRED = "stack_root is required — set it in ondrel.yaml or pass --stack-root";

}  // namespace

TEST_F(SettingsTest, EmptyFileWithStackRootGivesAllDefaults) {
  // An empty file, a lone comment, null in two spellings and an empty explicit document all act as
  // an empty mapping. Every field keeps its default once stack_root comes from the overrides.
  for (const std::string content : {"", "# only a comment\n", "~\n", "null\n", "---\n...\n"}) {
    const Settings s = load(content, {{"stack_root", (dir_ / "root").string()}});
    EXPECT_EQ(s.stack_root, dir_ / "root");
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, 8772);
    EXPECT_EQ(s.transport, "sse");
    EXPECT_EQ(s.relay_name, "ondrel");
    EXPECT_EQ(s.secret_backend, "auto");
    EXPECT_EQ(s.test_runner, "vanessa");
    EXPECT_EQ(s.default_dbms, "");
    EXPECT_EQ(s.log_level, "INFO");
    EXPECT_TRUE(s.shell_enabled);
    EXPECT_TRUE(s.shell_allowlist.empty());
    EXPECT_EQ(s.python_path, "");
  }
  // Loading creates nothing, not even the stack root.
  EXPECT_FALSE(fs::exists(dir_ / "root"));
}

TEST_F(SettingsTest, FileValuesAreReadAndCaseFolded) {
  // Enumerated values are folded: transport, secret_backend, test_runner and default_dbms to lower
  // case, log_level to upper case. The word off makes shell_enabled false, and the unknown colour
  // key is ignored rather than rejected.
  const std::string content =
      "\xEF\xBB\xBF"  // a byte-order mark is skipped
      "stack_root: " + dir_.string() + "/stack\n"
      "host: 0.0.0.0\nport: 9100\ntransport: SSE\nrelay_name: 1c-prod\nsecret_backend: Keyring\n"
      "test_runner: Vanessa\ndefault_dbms: PostgreSQL\nlog_level: debug\nshell_enabled: off\n"
      "shell_allowlist: [git, 1cv8, 'yes']\npython_path: /usr/bin/python3\ncolour: red\n";
  const Settings s = load(content);
  EXPECT_EQ(s.stack_root, dir_ / "stack");
  EXPECT_EQ(s.host, "0.0.0.0");
  EXPECT_EQ(s.port, 9100);
  EXPECT_EQ(s.transport, "sse");
  EXPECT_EQ(s.relay_name, "1c-prod");
  EXPECT_EQ(s.secret_backend, "keyring");
  EXPECT_EQ(s.test_runner, "vanessa");
  EXPECT_EQ(s.default_dbms, "postgresql");
  EXPECT_EQ(s.log_level, "DEBUG");
  EXPECT_FALSE(s.shell_enabled);
  EXPECT_EQ(s.shell_allowlist, (std::vector<std::string>{"git", "1cv8", "yes"}));
  EXPECT_EQ(s.python_path, "/usr/bin/python3");
}

TEST_F(SettingsTest, CommandLineWinsOverFileWinsOverDefault) {
  const std::string content = "stack_root: " + dir_.string() + "/from-file\nport: 8000\nhost: 10.0.0.1\n";
  // The override wins for stack_root and port, and the file value survives for host because the
  // overrides leave it out. Overrides are case-folded too, STDIO to stdio and warning to WARNING.
  const Settings s = load(content, {{"stack_root", (dir_ / "from-cli").string()}, {"port", "9000"},
                                    {"transport", "STDIO"}, {"log_level", "warning"}});
  EXPECT_EQ(s.stack_root, dir_ / "from-cli");
  EXPECT_EQ(s.port, 9000);
  EXPECT_EQ(s.host, "10.0.0.1");
  EXPECT_EQ(s.transport, "stdio");
  EXPECT_EQ(s.log_level, "WARNING");
}

// host takes the text form of the loaded value, so 8772 and 1.5 stay as written, yes becomes True,
// null becomes None and a list prints in bracketed, quoted form.
TEST_F(SettingsTest, ValuesConvertLikeTheirTextFormAndTruth) {
  struct Case {
    std::string yaml;
    bool shell_enabled;
    int port;
    std::string host;
  };
  // shell_enabled takes the truth of the loaded value: a quoted no or 'false' is a non-empty
  // string and so true, while empty, null and 0 are false. port is an integer conversion: 80.9
  // truncates to 80, 0x1F90 is 8080, 2:20 is the base-60 form 2*60+20 = 140, and ' 8_001 ' is
  // trimmed to 8001.
  const Case cases[] = {
      {"shell_enabled: no", false, 8772, "127.0.0.1"},
      {"shell_enabled: \"no\"", true, 8772, "127.0.0.1"},
      {"shell_enabled: 'false'", true, 8772, "127.0.0.1"},
      {"shell_enabled:", false, 8772, "127.0.0.1"},
      {"shell_enabled: ''", false, 8772, "127.0.0.1"},
      {"shell_enabled: 0", false, 8772, "127.0.0.1"},
      {"shell_enabled: 2", true, 8772, "127.0.0.1"},
      {"shell_enabled: [x]", true, 8772, "127.0.0.1"},
      {"shell_enabled: ON", true, 8772, "127.0.0.1"},
      {"port: '8000'", true, 8000, "127.0.0.1"},
      {"port: ' 8_001 '", true, 8001, "127.0.0.1"},
      {"port: 80.9", true, 80, "127.0.0.1"},
      {"port: 0x1F90", true, 8080, "127.0.0.1"},
      {"port: 2:20", true, 140, "127.0.0.1"},
      {"host: 8772", true, 8772, "8772"},
      {"host: 1.5", true, 8772, "1.5"},
      {"host: yes", true, 8772, "True"},
      {"host:", true, 8772, "None"},
      {"host: [a, 'b']", true, 8772, "['a', 'b']"},
      {"base: &b {port: 9001}\n<<: *b", true, 9001, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    // The stack root is appended to every case so only the field under test varies. The last case
    // brings port 9001 in through a merge key on an anchored mapping.
    const Settings s = load(c.yaml + "\nstack_root: /srv/x\n");
    EXPECT_EQ(s.shell_enabled, c.shell_enabled) << c.yaml;
    EXPECT_EQ(s.port, c.port) << c.yaml;
    EXPECT_EQ(s.host, c.host) << c.yaml;
  }
}

TEST_F(SettingsTest, ListsAndOptionalTexts) {
  // An empty allowlist stays empty, a single scalar becomes a one-item list, and list items become
  // their text, 7 as '7'.
  EXPECT_TRUE(load("stack_root: /x\nshell_allowlist:\n").shell_allowlist.empty());
  EXPECT_EQ(load("stack_root: /x\nshell_allowlist: git\n").shell_allowlist, std::vector<std::string>{"git"});
  EXPECT_EQ(load("stack_root: /x\nshell_allowlist:\n- b\n- a\n- 7\n").shell_allowlist,
            (std::vector<std::string>{"b", "a", "7"}));
  EXPECT_EQ(load("stack_root: /x\npython_path:\n").python_path, "");
  EXPECT_EQ(load("stack_root: /x\npython_path: ''\n").python_path, "");
  // An empty python_path stays empty, but an empty default_dbms becomes none, the lower-cased text
  // form of null that host shows as None.
  EXPECT_EQ(load("stack_root: /x\ndefault_dbms:\n").default_dbms, "none");
}

TEST_F(SettingsTest, FailuresCarryTheirMessages) {
  const std::string path = (dir_ / "ondrel.yaml").string();
  struct Case {
    std::string yaml;
    Overrides overrides;
    std::string message;
  };
  // transport: http still fails with REQUIRED because stack_root is checked first. Once a stack
  // root is present, a bad transport is reported before the bad port in the same file. A null or
  // empty stack_root, or an empty override, counts as missing.
  const Case cases[] = {
      {"- a\n- b\n", {}, path + ": top level must be a mapping"},
      {"just text\n", {{"stack_root", "/x"}}, path + ": top level must be a mapping"},
      {"port: 1\n", {}, REQUIRED},
      {"stack_root:\n", {}, REQUIRED},
      {"stack_root: ''\n", {}, REQUIRED},
      {"stack_root: /x\n", {{"stack_root", ""}}, REQUIRED},
      {"transport: http\n", {}, REQUIRED},  // the checks run in order: stack_root first
      {"stack_root: /x\ntransport: http\nport: abc\n", {}, "transport must be one of ['sse', 'stdio']"},
      {"stack_root: /x\ntransport:\n", {}, "transport must be one of ['sse', 'stdio']"},
      {"stack_root: /x\nsecret_backend: vault\n", {}, "secret_backend must be one of ['auto', 'env', 'keyring']"},
      {"stack_root: /x\nport: abc\n", {}, "invalid literal for int() with base 10: 'abc'"},
      {"stack_root: /x\n", {{"port", "90 00"}}, "invalid literal for int() with base 10: '90 00'"},
      {"stack_root: /x\nport:\n", {},
       "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
      {"stack_root: /x\nport: .nan\n", {}, "cannot convert float NaN to integer"},
      {"stack_root: /x\nshell_allowlist: {a: 1}\n", {}, "shell_allowlist must be a list of program names"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.yaml, c.overrides), c.message) << c.yaml;
}

TEST_F(SettingsTest, ParserAndDecoderMessagesNameThePlace) {
  const std::string path = (dir_ / "ondrel.yaml").string();
  EXPECT_EQ(error_of("stack_root: /x\nhost: [a, b\n"),
            path + ": while parsing a flow sequence at line 2, column 7: did not find expected ',' or ']' at line 3, column 1");
  EXPECT_EQ(error_of("a: 1\n--- \nb: 2\n"),
            path + ": expected a single document in the stream, but found another document at line 2, column 1");
  // A tag naming a Python object is refused by the loader instead of being constructed.
  EXPECT_EQ(error_of("stack_root: !!python/object:os.system x\n"),
            path + ": could not determine a constructor for the tag 'tag:yaml.org,2002:python/object:os.system' at line 1, column 13");
  EXPECT_EQ(error_of("stack_root: *nope\n"), path + ": found undefined alias 'nope' at line 1, column 13");
  // Decoder positions count bytes from the start of the file. The first line is 15 bytes and
  // 'host: "caf' adds 10, so the bad byte sits at 25; the plain 'host: ' prefix puts 0xff at 21.
  EXPECT_EQ(error_of("stack_root: /x\nhost: \"caf\xE9\"\n"),
            path + ": 'utf-8' codec can't decode byte 0xe9 in position 25: invalid continuation byte");
  EXPECT_EQ(error_of("stack_root: /x\nhost: \xFF\n"),
            path + ": 'utf-8' codec can't decode byte 0xff in position 21: invalid start byte");
}

TEST_F(SettingsTest, OnlyARegularFileGivesValues) {
  const Overrides root = {{"stack_root", "/srv/stack"}};
  // A missing path, a directory, an empty string and no path at all give defaults instead of
  // errors, but the stack root is still required afterwards.
  EXPECT_EQ(load_settings((dir_ / "missing.yaml").string(), root).port, 8772);
  EXPECT_EQ(load_settings(dir_.string(), root).port, 8772);
  EXPECT_EQ(load_settings(std::string(), root).port, 8772);
  EXPECT_EQ(load_settings(std::nullopt, root).port, 8772);
  try {
    load_settings((dir_ / "missing.yaml").string(), {});
    ADD_FAILURE() << "loaded without a stack root";
  } catch (const SettingsError& e) {
    EXPECT_EQ(std::string(e.what()), REQUIRED);
  }
}

TEST_F(SettingsTest, FileThatFailsToReadGivesTheSystemError) {
  // A regular file whose first read fails for everyone, root included.
  try {
    // The process's own memory file exists and opens, but reading offset 0 fails with EIO. The
    // message therefore comes from the read itself, in errno form with the path.
    load_settings("/proc/self/mem", {});
    ADD_FAILURE() << "read /proc/self/mem";
  } catch (const SettingsError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 5] Input/output error: '/proc/self/mem'");
  }
}

TEST_F(SettingsTest, UnreadableFileGivesTheSystemError) {
  // The skip is needed because a process with effective uid 0 ignores the zero mode and would read
  // the file.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const std::string path = write("stack_root: /x\n");
  ::chmod(path.c_str(), 0);
  try {
    load_settings(path, {});
    ADD_FAILURE() << "read an unreadable file";
  } catch (const SettingsError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 13] Permission denied: '" + path + "'");
  }
}

TEST_F(SettingsTest, StackRootIsExpandedAndResolved) {
  const fs::path home = dir_ / "home";
  fs::create_directories(home / "real");
  fs::create_directory_symlink(home / "real", home / "link");
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("ONDREL_TEST_BASE", (dir_ / "base").c_str(), 1);
  ::unsetenv("NOPE");
  const fs::path cwd = fs::current_path();

  struct Case {
    std::string value;
    fs::path expected;
  };
  // Tilde and set variables are expanded, an unset variable stays literal text, relative results
  // are made absolute against the working directory, and the link is resolved while .. and .
  // collapse: ~/link/new/../stack/./ becomes home/real/stack. ${ONDREL_TEST_BASE}x/ expands to
  // base followed by x, giving basex without the trailing slash.
  const Case cases[] = {
      {"~/stack", home / "stack"},
      {"~", home},
      {"${NOPE}/stack", cwd / "${NOPE}" / "stack"},
      {"$NOPE/stack", cwd / "$NOPE" / "stack"},
      {"$ONDREL_TEST_BASE/stack", dir_ / "base" / "stack"},
      {"${ONDREL_TEST_BASE}x/", dir_ / "basex"},
      {"~/link/new/../stack/./", home / "real" / "stack"},
      {"~no-such-user-ondrel/x", cwd / "~no-such-user-ondrel" / "x"},
      {"~root/x", fs::path("/root/x")},
      {"relative/dir", cwd / "relative" / "dir"},
  };
  for (const Case& c : cases) EXPECT_EQ(ondrel::config::_resolve_path(c.value), c.expected) << c.value;
  // A variable's value is not expanded again: its ~ stays.
  ::setenv("ONDREL_TEST_TILDE", "~", 1);
  EXPECT_EQ(ondrel::config::_resolve_path("$ONDREL_TEST_TILDE/x"), cwd / "~" / "x");

  // load_settings applies the same resolution to a stack_root read from the file.
  EXPECT_EQ(load("stack_root: ~/stack\n").stack_root, home / "stack");
  // HOME is restored or unset as it was before the test, while ONDREL_TEST_BASE and
  // ONDREL_TEST_TILDE stay set in the process.
  if (old_home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}
