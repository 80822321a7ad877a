// The encrypted profile store: file format, key lookup per backend, merge rules, failures,
// interoperability with Python's cryptography Fernet, and updates from threads and processes.
#include "core/secrets.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fernet.h"
#include "core/keyring.h"

namespace ondrel::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// An in-memory credential store whose availability the test switches.
class FakeCredentials : public CredentialStore {
 public:
  // When false, read returns nothing and write refuses, which simulates a missing OS keyring while
  // the calls are still counted.
  bool available = true;
  // Keys are service and user joined by "/", so each service and user pair holds one password.
  std::map<std::string, std::string> entries;
  // Both counters go up before the availability check, so they count failed attempts too. Tests
  // use them to show that a backend never consulted the store, or that a key was written exactly
  // once.
  int reads = 0, writes = 0;

  // An absent entry and an unavailable store both give nullopt, so the caller cannot tell the two
  // apart.
  std::optional<std::string> read(const std::string& service, const std::string& user) override {
    ++reads;
    if (!available) return std::nullopt;
    auto it = entries.find(service + "/" + user);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  // When available, a second write for the same service and user replaces the earlier password.
  bool write(const std::string& service, const std::string& user, const std::string& password) override {
    ++writes;
    if (!available) return false;
    entries[service + "/" + user] = password;
    return true;
  }
  // at() throws std::out_of_range when no key has been written yet, so a test that expects a key
  // fails loudly instead of decrypting with an empty string.
  std::string key() const { return entries.at("mcp-ondrel/fernet-key"); }
};

// A file that cannot be opened leaves the stream failed, so the range is empty and the result is
// an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates before writing, so a shorter corrupt token fully replaces a longer valid one.
void spit(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Runs a command through the shell; returns its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  // Only standard output is read; standard error goes wherever the shell sends it.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // -1 can never be a real exit code from WEXITSTATUS, so callers can tell a failed launch from a
  // command that exited nonzero.
  if (!pipe) return {"", -1};
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  int status = ::pclose(pipe);
  // A command killed by a signal also reports -1, not 0.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Every test gets a fresh directory, no MCP_ONDREL_KEY in the environment, and a fresh fake whose
// counters start at zero.
class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ondrel-secrets-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside tmpl's own buffer, so the buffer must be writable and
    // must stay alive until it has been copied into root_.
    root_ = ::mkdtemp(tmpl.data());
    // The secrets subdirectory is not created here. A set on a fresh store must therefore create
    // it, as the first test relies on.
    path_ = root_ / "secrets" / "secrets.enc";
    // Tests set the variable freely, so the caller's value is saved here and put back in TearDown.
    if (const char* key = std::getenv("MCP_ONDREL_KEY")) saved_env_ = key;
    ::unsetenv("MCP_ONDREL_KEY");
    creds_ = std::make_shared<FakeCredentials>();
  }
  void TearDown() override {
    if (saved_env_) ::setenv("MCP_ONDREL_KEY", saved_env_->c_str(), 1);
    else ::unsetenv("MCP_ONDREL_KEY");
    fs::remove_all(root_);
  }
  // Each call builds a new SecretStore on the same file and the same fake. A second call therefore
  // behaves like a restarted process that shares the keyring.
  SecretStore store(const std::string& backend) { return SecretStore(path_, backend, creds_); }
  // Decrypts the file as it is now, so tests can compare the exact serialized JSON, including key
  // order and spacing.
  std::string plaintext(const std::string& key) { return Fernet(key).decrypt(slurp(path_)); }

  fs::path root_, path_;
  std::optional<std::string> saved_env_;
  std::shared_ptr<FakeCredentials> creds_;
};

// The auto backend uses the credential store when it is available.
TEST_F(SecretStoreTest, FreshAutoStoreCreatesKeyInCredentialStoreOnFirstWrite) {
  auto s = store("auto");
  EXPECT_TRUE(s.list_names().empty());
  EXPECT_FALSE(s.exists("p"));
  EXPECT_EQ(creds_->reads, 0) << "reading a missing store needs no key";

  // set returns the redacted view, not the stored values.
  json view = s.set("p", {{"kind", "file"}, {"ib_password", "hunter2"}});
  EXPECT_EQ(view, json({{"kind", "file"}, {"ib_password", "***set***"}}));
  // One write means the key was generated on the first set and saved under the fake's key entry.
  EXPECT_EQ(creds_->writes, 1);
  std::string token = slurp(path_);
  // The token is written with no trailing line end or embedded line breaks.
  EXPECT_EQ(token.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(token.substr(0, 4), "gAAA");
  // Pins the exact layout: version first, then profiles, with ", " and ": " separators.
  EXPECT_EQ(plaintext(creds_->key()),
            R"({"version": 1, "profiles": {"p": {"kind": "file", "ib_password": "hunter2"}}})");
  // Masking with perms::all drops the special bits, so the check is that only the owner can read
  // and write.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file may remain after the replace.
  EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));

  s.set("q", {{"note", "x"}});
  // The key is cached, so a second set neither looks it up again nor writes it again.
  EXPECT_EQ(creds_->writes, 1) << "the key is made once";
}

TEST_F(SecretStoreTest, EnvBackendNeedsTheVariableAndSuggestsAWorkingCommand) {
  auto s = store("env");
  EXPECT_TRUE(s.list_names().empty());
  try {
    s.set("p", {{"kind", "file"}});
    FAIL() << "set without a key succeeded";
  } catch (const SecretStoreError& e) {
    // The message ends with a shell command. The test runs that command and checks that its output
    // is a usable key.
    std::string prefix = "secret_backend=env but $MCP_ONDREL_KEY is not set. Generate one with: ";
    std::string message = e.what();
    ASSERT_EQ(message.substr(0, prefix.size()), prefix);
    auto [key, status] = run(message.substr(prefix.size()));
    ASSERT_EQ(status, 0);
    // The generated output, line end included, must be accepted by the Fernet constructor.
    EXPECT_NO_THROW(Fernet{key});
    EXPECT_EQ(key.size(), 45u);  // 44 characters and the line end
  }
  // A failed set must not create the file or its directory.
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(creds_->reads, 0) << "env never consults the credential store";
  ::setenv("MCP_ONDREL_KEY", "", 1);
  EXPECT_THROW(s.set("p", {{"kind", "file"}}), SecretStoreError) << "empty counts as unset";
}

TEST_F(SecretStoreTest, KeyLookupFailuresCarryTheBackendsMessage) {
  struct Case {
    std::string backend;
    bool keyring_up;
    std::string message;
  };
  // Each case needs the exact message text, so a change of wording breaks these tests.
  std::vector<Case> cases = {
      {"keyring", false, "secret_backend=keyring but no OS keyring is available"},
      {"auto", false,
       "no secret key available: install an OS keyring backend or set $MCP_ONDREL_KEY (a base64 Fernet key)"},
  };
  for (const auto& c : cases) {
    // Availability must be set before the store is built and used.
    creds_->available = c.keyring_up;
    auto s = store(c.backend);
    try {
      s.set("p", {{"kind", "file"}});
      ADD_FAILURE() << c.backend;
    } catch (const SecretStoreError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(SecretStoreTest, LostKeyringEntryWithStorePresentGivesKeyringMessageAndMakesNoKey) {
  // The first store creates both the keyring entry and the encrypted file.
  store("keyring").set("p", {{"kind", "file"}});
  // Clearing the entries while the store stays available simulates a lost keyring entry, not a
  // missing keyring.
  creds_->entries.clear();
  int writes = creds_->writes;
  auto fresh = store("keyring");
  // Every operation needs the key once the file exists, reads included. None of them may make a
  // new key, because a new key could not decrypt the existing file.
  for (auto op : std::vector<std::function<void()>>{[&] { fresh.list_names(); }, [&] { fresh.get("p"); },
                                                      [&] { fresh.set("p", {{"note", "n"}}); },
                                                      [&] { fresh.remove("p"); }}) {
    try {
      op();
      ADD_FAILURE() << "operation succeeded without a key";
    } catch (const SecretStoreError& e) {
      EXPECT_EQ(std::string(e.what()), "secret_backend=keyring but no OS keyring is available");
    }
  }
  // No write means no replacement key was generated.
  EXPECT_EQ(creds_->writes, writes);
  EXPECT_TRUE(creds_->entries.empty());
}

TEST_F(SecretStoreTest, AutoFallsBackToEnvAndThenIgnoresChangedSources) {
  // With the keyring down, auto must take the key from the environment variable.
  creds_->available = false;
  std::string key = Fernet::generate_key();
  ::setenv("MCP_ONDREL_KEY", key.c_str(), 1);
  auto s = store("auto");
  s.set("p", {{"kind", "file"}});
  EXPECT_EQ(plaintext(key), R"({"version": 1, "profiles": {"p": {"kind": "file"}}})");
  // Once looked up, the key stays fixed for the life of the store.
  ::setenv("MCP_ONDREL_KEY", Fernet::generate_key().c_str(), 1);
  creds_->available = true;
  // The new variable and the restored keyring are both ignored; the key cached at the first set
  // still decrypts the file.
  EXPECT_EQ(s.list_names(), std::vector<std::string>{"p"});
}

TEST_F(SecretStoreTest, FailedLookupCachesNothing) {
  auto s = store("env");
  // On a missing file this needs no key, so no failure happens yet.
  s.list_names();
  EXPECT_THROW(s.set("p", {{"kind", "file"}}), SecretStoreError);
  ::setenv("MCP_ONDREL_KEY", Fernet::generate_key().c_str(), 1);
  // The same store object succeeds once the variable is set, so the earlier failure was not
  // remembered.
  EXPECT_NO_THROW(s.set("p", {{"kind", "file"}}));
}

TEST_F(SecretStoreTest, InvalidKeyIsAStoreErrorThatDoesNotShowTheKey) {
  std::string bad = "not-a-fernet-key-but-secret-looking-text";
  ::setenv("MCP_ONDREL_KEY", bad.c_str(), 1);
  try {
    store("env").set("p", {{"kind", "file"}});
    FAIL();
  } catch (const SecretStoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("not a valid Fernet key"));
    // The message must not echo the rejected key text.
    EXPECT_THAT(e.what(), Not(HasSubstr(bad)));
  }
}

TEST_F(SecretStoreTest, WrongKeyGivesDecryptMessageForReadsAndWrites) {
  ::setenv("MCP_ONDREL_KEY", Fernet::generate_key().c_str(), 1);
  store("env").set("p", {{"kind", "file"}});
  // Kept so the valid token written with the first key can be restored later.
  std::string bytes = slurp(path_);
  ::setenv("MCP_ONDREL_KEY", Fernet::generate_key().c_str(), 1);
  auto s = store("env");
  // Exact text shared by every operation that needs to decrypt.
  const std::string message =
      "cannot decrypt secrets.enc \xE2\x80\x94 wrong key for this store (rotated/replaced MCP_ONDREL_KEY or keyring "
      "entry?)";
  // list_names, set and remove must all report the same decrypt message.
  for (auto op : std::vector<std::function<void()>>{[&] { s.list_names(); }, [&] { s.set("q", {{"kind", "file"}}); },
                                                      [&] { s.remove("p"); }}) {
    try {
      op();
      ADD_FAILURE();
    } catch (const SecretStoreError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // A file that is not a token at all must also be refused.
  spit(path_, "this is no token");
  EXPECT_THROW(s.list_names(), SecretStoreError);
  // Restoring the original token still fails, because this store's key is the second one.
  spit(path_, bytes);
  EXPECT_THROW(s.list_names(), SecretStoreError);
}

TEST_F(SecretStoreTest, EmptyFileMissingProfilesAndBadShapes) {
  std::string key = Fernet::generate_key();
  ::setenv("MCP_ONDREL_KEY", key.c_str(), 1);
  fs::create_directories(path_.parent_path());
  // An empty file counts as a store with no profiles and needs no decryption.
  spit(path_, "");
  auto s = store("env");
  EXPECT_TRUE(s.list_names().empty());
  struct Case {
    std::string plaintext;
    bool ok;
  };
  // Any version number is accepted. A non-object document, a profiles value that is not an object,
  // a profile that is not an object, truncated JSON and two raw bytes are each refused.
  for (const auto& c : std::vector<Case>{{R"({"version": 7})", true},
                                         {R"({"profiles": {"a": {"x": "1"}}, "version": 99})", true},
                                         {R"([1, 2])", false},
                                         {R"({"profiles": [1]})", false},
                                         {R"({"profiles": {"a": "secret-value"}})", false},
                                         {"{\"profiles\": {\"a\": {\"ib_password\": \"hunter2\"", false},
                                         {"\xff\xfe", false}}) {
    spit(path_, Fernet(key).encrypt(c.plaintext));
    if (c.ok) {
      EXPECT_NO_THROW(s.list_names()) << c.plaintext;
    } else {
      try {
        s.list_names();
        ADD_FAILURE() << c.plaintext;
      } catch (const SecretStoreError& e) {
        // Error messages must not quote any part of the decrypted plaintext.
        EXPECT_THAT(e.what(), Not(HasSubstr("hunter2")));
        EXPECT_THAT(e.what(), Not(HasSubstr("secret-value")));
      }
    }
  }
}

TEST_F(SecretStoreTest, MergeReplaceAndOrder) {
  ::setenv("MCP_ONDREL_KEY", Fernet::generate_key().c_str(), 1);
  auto s = store("env");
  s.set("b", {{"kind", "file"}, {"ib_user", "u"}, {"ib_password", "pw"}});
  s.set("a", {{"kind", "server"}});
  // Empty and null values are skipped: the password stays.
  json view = s.set("b", {{"ib_user", "u2"}, {"ib_password", ""}, {"note", nullptr}, {"db_name", "d"}});
  // Existing fields keep their positions, and the new db_name comes after them.
  EXPECT_EQ(view, json({{"kind", "file"}, {"ib_user", "u2"}, {"ib_password", "***set***"}, {"db_name", "d"}}));
  EXPECT_EQ(s.get("b")->at("ib_password"), "pw");
  // Existing names keep their place; list_names sorts.
  EXPECT_EQ(s.profiles().begin().key(), "b");
  // list_names returns the names sorted whatever their stored order.
  EXPECT_EQ(s.list_names(), (std::vector<std::string>{"a", "b"}));
  // replace keeps only the non-empty values given.
  bool existed = false;
  // With replace true, only the non-empty values given are kept, so kind and the old password are
  // dropped. The existed flag reports that b was already present.
  EXPECT_EQ(s.set("b", {{"ib_user", "u3"}, {"ib_password", ""}}, true, &existed), json({{"ib_user", "u3"}}));
  EXPECT_TRUE(existed);
  // Replacing a new name with an empty object still creates the profile.
  EXPECT_EQ(s.set("c", json::object(), true, &existed), json::object());
  EXPECT_FALSE(existed);
  EXPECT_EQ(s.get("c"), json::object());
}

TEST_F(SecretStoreTest, DescribeRedactsEverySecretLookingField) {
  ::setenv("MCP_ONDREL_KEY", Fernet::generate_key().c_str(), 1);
  auto s = store("env");
  s.set("p", {{"ib_user", "u"},
              {"ib_password", "a"},
              {"cluster_password", "b"},
              {"db_password", "c"},
              {"api_key", "d"},
              {"Monkey", "e"},
              {"platform_version", "8.3.25"}});
  // Monkey is masked while ib_user and platform_version are not, so a name only has to contain a
  // secret-looking part to be masked.
  EXPECT_EQ(s.describe("p"), json({{"ib_user", "u"},
                                   {"ib_password", "***set***"},
                                   {"cluster_password", "***set***"},
                                   {"db_password", "***set***"},
                                   {"api_key", "***set***"},
                                   {"Monkey", "***set***"},
                                   {"platform_version", "8.3.25"}}));
  // An unknown profile gives an empty object, not an error.
  EXPECT_EQ(s.describe("missing"), json::object());
  // An empty secret value shows as empty, because there is nothing to mask.
  EXPECT_EQ(redacted_view({{"db_password", ""}, {"db_user", "x"}}), json({{"db_password", ""}, {"db_user", "x"}}));
}

TEST_F(SecretStoreTest, RemoveMissingNameWritesNothing) {
  ::setenv("MCP_ONDREL_KEY", Fernet::generate_key().c_str(), 1);
  auto s = store("env");
  // Removing from a store that does not exist yet must not create the file.
  EXPECT_FALSE(s.remove("nobody"));
  EXPECT_FALSE(fs::exists(path_));
  s.set("p", {{"kind", "file"}});
  std::string before = slurp(path_);
  EXPECT_FALSE(s.remove("nobody"));
  // Fernet tokens carry a random IV, so a rewrite would change the bytes. Equal bytes prove that
  // nothing was written.
  EXPECT_EQ(slurp(path_), before);
  EXPECT_TRUE(s.remove("p"));
  EXPECT_TRUE(s.list_names().empty());
}

TEST_F(SecretStoreTest, NonAsciiIsEscapedInThePlaintextAndReadsBack) {
  std::string key = Fernet::generate_key();
  ::setenv("MCP_ONDREL_KEY", key.c_str(), 1);
  auto s = store("env");
  s.set("база", {{"ib_user", "Администратор"}, {"note", "emoji \xF0\x9F\x98\x80"}});
  std::string plain = plaintext(key);
  // find_first_of looks for these two single byte values, not a range of bytes.
  EXPECT_EQ(plain.find_first_of("\x80\xff"), std::string::npos) << plain;
  EXPECT_THAT(plain, HasSubstr(R"("\u0431\u0430\u0437\u0430")"));
  // A four-byte UTF-8 character must come out as a surrogate pair of escapes.
  EXPECT_THAT(plain, HasSubstr(R"(\ud83d\ude00)"));
  EXPECT_EQ(s.get("база")->at("ib_user"), "Администратор");
}

TEST_F(SecretStoreTest, FailedWriteLeavesThePreviousFile) {
  ::setenv("MCP_ONDREL_KEY", Fernet::generate_key().c_str(), 1);
  auto s = store("env");
  s.set("p", {{"kind", "file"}});
  std::string before = slurp(path_);
  // A directory at the temporary path makes creating the temporary file fail.
  fs::create_directories(path_.string() + ".tmp/blocker");  // the temporary file cannot be created
  // The filesystem error reaches the caller unwrapped, not as a SecretStoreError.
  EXPECT_THROW(s.set("q", {{"kind", "file"}}), fs::filesystem_error);
  EXPECT_EQ(slurp(path_), before);
  fs::remove_all(path_.string() + ".tmp");
  // A plain leftover file at the temporary path must be overwritten, not treated as an error.
  spit(path_.string() + ".tmp", "leftover from a crash");
  s.set("q", {{"kind", "file"}});
  EXPECT_EQ(s.list_names(), (std::vector<std::string>{"p", "q"}));
  EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
}

// --- Python's cryptography Fernet as an independent peer ---------------------------------------

constexpr const char* PYTHON = "/usr/bin/python3";

TEST_F(SecretStoreTest, PythonDecryptsWhatWeWrite) {
  std::string key = Fernet::generate_key();
  ::setenv("MCP_ONDREL_KEY", key.c_str(), 1);
  // A non-ASCII profile name and password check that the escaped plaintext decodes the same in the
  // other library.
  store("env").set("база", {{"kind", "file"}, {"ib_password", "pässword"}});
  auto [out, status] = run(std::string(PYTHON) +
                           " -c 'import os,sys,json; from cryptography.fernet import Fernet; "
                           "d=json.loads(Fernet(os.environ[\"MCP_ONDREL_KEY\"]).decrypt(open(sys.argv[1],\"rb\").read()));"
                           " p=d[\"profiles\"][\"\\u0431\\u0430\\u0437\\u0430\"]; "
                           "print(d[\"version\"], p[\"kind\"], p[\"ib_password\"] == \"p\\u00e4ssword\")' " +
                           path_.string());
  // The output goes into the message, so a missing library shows up as an empty output next to a
  // nonzero status.
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, "1 file True\n");
}

TEST_F(SecretStoreTest, WeReadWhatPythonWrites) {
  std::string key = Fernet::generate_key();
  ::setenv("MCP_ONDREL_KEY", key.c_str(), 1);
  fs::create_directories(path_.parent_path());
  // ensure_ascii=False and indent=2 write raw UTF-8 over several lines, unlike this store's own
  // output. The reader must accept both.
  auto [out, status] = run(std::string(PYTHON) +
                           " -c 'import os,sys,json; from cryptography.fernet import Fernet; "
                           "doc={\"version\":1,\"profiles\":{\"p\":{\"ib_user\":\"\\u0410\\u0434\\u043c\",\"db_password\":\"x\"}}};"
                           " open(sys.argv[1],\"wb\").write(Fernet(os.environ[\"MCP_ONDREL_KEY\"]).encrypt("
                           "json.dumps(doc,ensure_ascii=False,indent=2).encode()))' " +
                           path_.string());
  ASSERT_EQ(status, 0) << out;
  auto s = store("env");
  EXPECT_EQ(s.get("p"), json({{"ib_user", "Адм"}, {"db_password", "x"}}));
  // db_password is masked by describe even in a file written by the other library.
  EXPECT_EQ(s.describe("p"), json({{"ib_user", "Адм"}, {"db_password", "***set***"}}));
}

// --- Concurrent updates --------------------------------------------------------------------------

constexpr int THREADS = 6;
// Each of the three batches adds 6 * 8 = 48 profiles.
constexpr int PER_THREAD = 8;

// Adds THREADS * PER_THREAD profiles named <prefix>-<thread>-<i>, each thread with its own store
// object (so the file lock, not only the mutex, is exercised) or one shared store.
void add_profiles_in_threads(const fs::path& path, const std::string& prefix, bool shared) {
  // Built even when unused. The env backend needs no credential store, hence nullptr.
  auto one = std::make_shared<SecretStore>(path, "env", nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      // With a separate store per thread, only the file lock can keep their read-modify-write
      // cycles from overwriting each other.
      auto store = shared ? one : std::make_shared<SecretStore>(path, "env", nullptr);
      for (int i = 0; i < PER_THREAD; ++i)
        store->set(prefix + "-" + std::to_string(t) + "-" + std::to_string(i), {{"ib_password", "pw"}});
    });
  // All threads are joined before returning, because the lambdas capture path and prefix by
  // reference.
  for (auto& th : threads) th.join();
}

// Child role of the two-process test: runs only when the parent starts it.
TEST(SecretStoreChild, AddProfiles) {
  // Skipping when the variable is absent keeps ordinary test runs from writing anywhere.
  const char* path = std::getenv("ONDREL_SECRETS_CHILD_PATH");
  if (!path) GTEST_SKIP() << "runs only as the child of ConcurrentUpdatesLoseNothing";
  add_profiles_in_threads(path, std::getenv("ONDREL_SECRETS_CHILD_PREFIX"), false);
}

TEST_F(SecretStoreTest, ConcurrentUpdatesLoseNothing) {
  ::setenv("MCP_ONDREL_KEY", Fernet::generate_key().c_str(), 1);
  // Reading /proc/self/exe lets the same test binary be started again as the child process.
  fs::path self = fs::read_symlink("/proc/self/exe");
  // The filter runs only the child test, and its output is discarded, so only the exit status
  // tells the result.
  std::string child = "ONDREL_SECRETS_CHILD_PATH='" + path_.string() + "' ONDREL_SECRETS_CHILD_PREFIX=child '" +
                      self.string() + "' --gtest_filter=SecretStoreChild.AddProfiles >/dev/null 2>&1";
  std::pair<std::string, int> child_result;
  // The child runs on its own thread, so its writes overlap with both in-process batches.
  std::thread other_process([&] { child_result = run(child); });
  // The shared-store batch runs first and the own-store batch second. Each overlaps the child but
  // not the other.
  add_profiles_in_threads(path_, "shared", true);
  add_profiles_in_threads(path_, "own", false);
  other_process.join();
  // A failed child leaves its profiles missing, so its status is checked before counting.
  ASSERT_EQ(child_result.second, 0);

  auto names = SecretStore(path_, "env", nullptr).list_names();
  // 3 * 6 * 8 = 144. Any lost update makes the count smaller.
  EXPECT_EQ(names.size(), 3u * THREADS * PER_THREAD);
  // binary_search relies on list_names returning sorted names.
  for (const std::string prefix : {"shared", "own", "child"})
    for (int t = 0; t < THREADS; ++t)
      for (int i = 0; i < PER_THREAD; ++i)
        EXPECT_TRUE(std::binary_search(names.begin(), names.end(),
                                       prefix + "-" + std::to_string(t) + "-" + std::to_string(i)));
}

}  // namespace
}  // namespace ondrel::core
