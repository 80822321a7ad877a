// The OS credential store through libsecret: a host without a session bus gives nothing, and a
// real gnome-keyring daemon (inside a private dbus-run-session) holds the store's key across
// processes. The daemon test re-runs this executable for each phase, as separate processes.
#include "core/keyring.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fernet.h"
#include "core/runtime.h"
#include "core/secrets.h"
#include "tools/profile_tools.h"

namespace ondrel::core {
namespace {

namespace fs = std::filesystem;

// Runs `command` through the shell and collects all of its standard output. It returns the exit
// code, or -1 when `popen` fails or the process ended without a normal exit, such as by a signal.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// `command -v` exits with 0 only when the shell can find the program.
bool on_path(const std::string& program) { return run("command -v " + program + " >/dev/null 2>&1").second == 0; }

// `mkdtemp` replaces the `XXXXXX` in the writable template with a unique name and creates the
// directory. The destructor removes it recursively.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ondrel-keyring-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Sets an environment variable for one scope and puts the old value back.
struct ScopedEnv {
  std::string name;
  // The value before this scope, or `nullopt` if the variable was unset, in which case the
  // destructor unsets it again.
  std::optional<std::string> old;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// With no bus address and an empty runtime directory, the store object still exists, but reads
// give `nullopt` and writes give false, with no exception. A `keyring` backend then refuses to
// write. An `auto` backend writes once `MCP_ONDREL_KEY` holds a key.
TEST(OsKeyring, NoSessionBusGivesNothingQuietly) {
  TempDir runtime_dir;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime_dir.path.c_str());
  ScopedEnv key("MCP_ONDREL_KEY", nullptr);
  auto store = os_credential_store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->read("mcp-ondrel", "fernet-key"), std::nullopt);
  EXPECT_FALSE(store->write("mcp-ondrel", "fernet-key", "x"));

  TempDir stack;
  SecretStore keyring(stack.path / "secrets.enc", "keyring");
  EXPECT_THROW(
      {
        try {
          keyring.set("p", {{"kind", "file"}});
        } catch (const SecretStoreError& e) {
          EXPECT_STREQ(e.what(), "secret_backend=keyring but no OS keyring is available");
          throw;
        }
      },
      SecretStoreError);
  // This guard is declared after `key` on the same variable, so it is destroyed first and restores
  // the unset state. `key` then restores the value from before the test.
  ScopedEnv env_key("MCP_ONDREL_KEY", Fernet::generate_key().c_str());
  SecretStore automatic(stack.path / "secrets.enc", "auto");
  EXPECT_NO_THROW(automatic.set("p", {{"kind", "file"}}));
}

// --- Phases of the daemon test, each run as its own process inside the session ---------------

const char* phase() { return std::getenv("ONDREL_KEYRING_PHASE"); }
// Called only after `phase()` is set, which happens inside the session script where the parent
// also sets `ONDREL_KEYRING_STACK`.
fs::path phase_store() { return fs::path(std::getenv("ONDREL_KEYRING_STACK")) / "secrets" / "secrets.enc"; }

// In a fresh keyring there is no key at first, and listing profiles must not create one. The first
// `set_profile` stores a key that parses as a Fernet key. The store file ends up with owner
// read/write only and no leftover `.tmp` file.
TEST(KeyringPhase, FirstWriteCreatesKey) {
  if (!phase()) GTEST_SKIP() << "runs only inside OsKeyring.RealDaemonHoldsTheKey";
  ASSERT_EQ(os_credential_store()->read(KEYRING_SERVICE, KEYRING_USER), std::nullopt);
  config::Settings settings;
  settings.stack_root = std::getenv("ONDREL_KEYRING_STACK");
  settings.secret_backend = "auto";
  core::init(settings);
  EXPECT_EQ(tools::list_profiles(), "status: ok\ncount: 0\nprofiles: {}\n");
  EXPECT_EQ(os_credential_store()->read(KEYRING_SERVICE, KEYRING_USER), std::nullopt) << "listing made a key";
  tools::SetProfileArgs args;
  args.name = "p";
  args.kind = "file";
  args.ib_password = "pw1";
  EXPECT_THAT(tools::set_profile(args), ::testing::HasSubstr("action: created\n"));
  auto key = os_credential_store()->read(KEYRING_SERVICE, KEYRING_USER);
  ASSERT_TRUE(key.has_value());
  EXPECT_NO_THROW(Fernet{*key});
  EXPECT_EQ(fs::status(phase_store()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(phase_store().string() + ".tmp"));
}

// A separate process reads the profile written by the first phase, using only the key left in the
// keyring.
TEST(KeyringPhase, SecondProcessReadsTheProfiles) {
  if (!phase()) GTEST_SKIP() << "runs only inside OsKeyring.RealDaemonHoldsTheKey";
  SecretStore store(phase_store(), "keyring");
  EXPECT_EQ(store.list_names(), std::vector<std::string>{"p"});
  EXPECT_EQ(store.get("p")->at("ib_password"), "pw1");
}

// Runs after the script has cleared the keyring entry. Both backends must refuse to write, each
// with its own message, and neither may store a new key.
TEST(KeyringPhase, LostEntryGivesKeyringMessageAndMakesNoKey) {
  if (!phase()) GTEST_SKIP() << "runs only inside OsKeyring.RealDaemonHoldsTheKey";
  for (const std::string backend : {"keyring", "auto"}) {
    SecretStore store(phase_store(), backend);
    try {
      store.set("q", {{"kind", "file"}});
      ADD_FAILURE() << backend << ": write succeeded without the key";
    } catch (const SecretStoreError& e) {
      if (backend == "keyring")
        EXPECT_STREQ(e.what(), "secret_backend=keyring but no OS keyring is available");
      else
        EXPECT_THAT(e.what(), ::testing::StartsWith("no secret key available"));
    }
  }
  EXPECT_EQ(os_credential_store()->read(KEYRING_SERVICE, KEYRING_USER), std::nullopt);
}

// A missing `dbus-run-session` skips the test, but missing keyring tools fail it. `self` is this
// test binary, so each phase is re-run through `--gtest_filter`. A failing phase or an unexpected
// lookup result prints extra text, which makes the output differ from `done\n`.
TEST(OsKeyring, RealDaemonHoldsTheKey) {
  if (!on_path("dbus-run-session")) GTEST_SKIP() << "dbus-run-session is not installed";
  ASSERT_TRUE(on_path("gnome-keyring-daemon")) << "gnome-keyring is not installed (scripts/setup installs it)";
  ASSERT_TRUE(on_path("secret-tool")) << "libsecret-tools is not installed (scripts/setup installs it)";
  TempDir home;
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path script = home.path / "session.sh";
  {
    std::ofstream out(script);
    out << "set -u\n"
           "self=\"$1\"\n"
           "phase() { ONDREL_KEYRING_PHASE=1 \"$self\" --gtest_filter=\"KeyringPhase.$1\" >phase-$1.log 2>&1 "
           "|| { echo \"phase $1 failed\"; cat phase-$1.log; }; }\n"
           "echo -n throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n"
           "phase FirstWriteCreatesKey\n"
           "secret-tool lookup service mcp-ondrel username fernet-key >stored-key || echo 'no key stored'\n"
           "phase SecondProcessReadsTheProfiles\n"
           "secret-tool clear service mcp-ondrel username fernet-key\n"
           "phase LostEntryGivesKeyringMessageAndMakesNoKey\n"
           "secret-tool lookup service mcp-ondrel username fernet-key >/dev/null 2>&1 && echo 'a new key was made'\n"
           "echo done\n";
  }
  // A private bus and keyring: HOME and the XDG directories point into the temporary tree, so the
  // user's own keyring is never touched; the session ends with the script.
  std::string command = "cd '" + home.path.string() + "' && env -u DBUS_SESSION_BUS_ADDRESS -u MCP_ONDREL_KEY HOME='" +
                        home.path.string() + "' XDG_DATA_HOME='" + (home.path / "data").string() +
                        "' XDG_RUNTIME_DIR='" + home.path.string() + "' ONDREL_KEYRING_STACK='" +
                        (home.path / "stack").string() + "' timeout 120 dbus-run-session -- sh '" + script.string() +
                        "' '" + self.string() + "' 2>/dev/null";
  // Passes only if the whole script exits with 0 and prints nothing but its final `done`.
  auto [out, status] = run(command);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "done\n");

  // The key in the keyring is the one that encrypts the store.
  std::ifstream key_file(home.path / "stored-key");
  std::string key((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
  std::ifstream store_file(home.path / "stack" / "secrets" / "secrets.enc", std::ios::binary);
  std::string token((std::istreambuf_iterator<char>(store_file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(key.empty());
  // Decrypting the store file with the key saved from the keyring must yield the profile's
  // password.
  EXPECT_THAT(Fernet(key).decrypt(token), ::testing::HasSubstr(R"("ib_password": "pw1")"));
}

}  // namespace
}  // namespace ondrel::core
