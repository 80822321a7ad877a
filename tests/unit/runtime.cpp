/*
 * Tests the core runtime: how Layout maps a stack root to its fixed paths, the directory skeleton
 * that init creates, a repeated init on an existing tree, a failed init that leaves the current
 * runtime in place, and get_runtime before any init. RuntimeTest gives each test its own temporary
 * root, cleared in SetUp and TearDown, so the tests never share or inherit a tree. init returns a
 * Runtime reference, and the tests check that get_runtime afterwards returns that same object.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "core/secrets.h"

namespace fs = std::filesystem;
using ondrel::core::Layout;

namespace {

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root name holds the process id and the test name, so concurrent runs and separate tests
    // never share a directory. remove_all first clears anything left by an earlier run that died
    // before TearDown.
    root_ = fs::temp_directory_path() / ("ondrel-runtime-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Builds the minimal Settings that init needs: only the stack root and the "env" secret backend.
  // Later tests read that backend name back from runtime.secrets.
  ondrel::config::Settings settings_for(const fs::path& root) const {
    ondrel::config::Settings settings;
    settings.stack_root = root;
    settings.secret_backend = "env";
    return settings;
  }

  // Every path under the root, relative, with a trailing slash on directories.
  std::set<std::string> tree() const {
    std::set<std::string> paths;
    // The iterator throws if root_ does not exist, so tree() is only called after init has created
    // the root.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      paths.insert(fs::relative(entry.path(), root_).string() + (entry.is_directory() ? "/" : ""));
    }
    return paths;
  }

  fs::path root_;
};

}  // namespace

// Runs in a fresh process (the threadsafe death-test style re-executes the binary), so no
// other test's init is visible.
TEST(RuntimeBeforeInit, GetRuntimeIsAnInternalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          ondrel::core::get_runtime();
        } catch (const std::logic_error& e) {
          // Exit code 3 only when a logic_error carries the expected message prefix. Code 4 means
          // a different message and 5 means nothing was thrown, so EXPECT_EXIT tells the three
          // outcomes apart. _Exit ends the child at once without running handlers.
          std::_Exit(std::string(e.what()).starts_with("runtime not initialised") ? 3 : 4);
        }
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST_F(RuntimeTest, LayoutNamesEveryPathUnderTheRoot) {
  const Layout layout("/srv/stack");
  const std::pair<fs::path, std::string> names[] = {
      {layout.servers_dir(), "/srv/stack/servers"},
      {layout.data_dir(), "/srv/stack/data"},
      {layout.etc_dir(), "/srv/stack/etc"},
      {layout.secrets_dir(), "/srv/stack/secrets"},
      {layout.logs_dir(), "/srv/stack/logs"},
      {layout.runtime_dir(), "/srv/stack/runtime"},
      {layout.previous_dir(), "/srv/stack/previous"},
      {layout.models_dir(), "/srv/stack/models"},
      {layout.configs_dir(), "/srv/stack/data/configs"},
      {layout.hbk_dir(), "/srv/stack/data/hbk"},
      {layout.backups_dir(), "/srv/stack/data/backups"},
      {layout.extensions_dir(), "/srv/stack/data/extensions"},
      {layout.tasks_dir(), "/srv/stack/data/tasks"},
      {layout.ondrel_yaml(), "/srv/stack/etc/ondrel.yaml"},
      {layout.onec_configs_yaml(), "/srv/stack/etc/onec.configs.yaml"},
      {layout.querydb_config(), "/srv/stack/etc/querydb.config.json"},
      {layout.connector_config(), "/srv/stack/etc/connector.config.json"},
      {layout.secrets_file(), "/srv/stack/secrets/secrets.enc"},
      {layout.audit_log(), "/srv/stack/logs/audit.log"},
      {layout.server_dir("onec"), "/srv/stack/servers/onec"},
      {layout.config_source_dir("erp"), "/srv/stack/data/configs/erp"},
  };
  // Comparing as strings pins the exact spelling, separators included, and not just path
  // equivalence.
  for (const auto& [path, expected] : names) EXPECT_EQ(path.string(), expected);
  EXPECT_EQ(layout.root(), fs::path("/srv/stack"));
}

TEST_F(RuntimeTest, InitCreatesExactlyTheSkeletonWithOwnerOnlySecrets) {
  // With the umask at 0, a plainly created directory would get 0777, so the 0700 checked below
  // shows that init sets the secrets mode itself.
  const mode_t old_umask = ::umask(0);
  ondrel::core::Runtime& runtime = ondrel::core::init(settings_for(root_));
  ::umask(old_umask);

  // The expected set is exact, so runtime/ and previous/, which Layout names, must not be created
  // by init.
  EXPECT_EQ(tree(), (std::set<std::string>{"servers/", "data/", "data/configs/", "data/hbk/", "data/backups/",
                                           "data/extensions/", "data/tasks/", "etc/", "secrets/", "logs/",
                                           "models/"}));
  struct stat info {};
  ASSERT_EQ(::stat((root_ / "secrets").c_str(), &info), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  EXPECT_EQ(runtime.layout.root(), root_);
  EXPECT_EQ(runtime.settings.secret_backend, "env");
  ASSERT_TRUE(runtime.secrets);
  EXPECT_EQ(runtime.secrets->path(), root_ / "secrets" / "secrets.enc");
  EXPECT_EQ(runtime.secrets->backend(), "env");
  EXPECT_EQ(runtime.audit.path(), root_ / "logs" / "audit.log");
  // Same address: init installs the Runtime it returns as the one get_runtime hands out.
  EXPECT_EQ(&ondrel::core::get_runtime(), &runtime);
}

TEST_F(RuntimeTest, InitOnAFullSkeletonChangesOnlySecretsPermissions) {
  ondrel::core::init(settings_for(root_));
  std::ofstream(root_ / "servers" / "keep.txt") << "kept";
  std::ofstream(root_ / "secrets" / "secrets.enc") << "store";
  // The secrets directory is opened up to 0777 here, so the second init must tighten it back to
  // owner-only.
  fs::permissions(root_ / "secrets", fs::perms::all);
  // previous/ is not part of the skeleton, so this checks that init leaves unknown directories
  // alone.
  fs::create_directories(root_ / "previous" / "onec");

  ondrel::core::Runtime& second = ondrel::core::init(settings_for(root_));
  EXPECT_EQ(&ondrel::core::get_runtime(), &second);
  std::ifstream kept(root_ / "servers" / "keep.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
  EXPECT_TRUE(fs::exists(root_ / "secrets" / "secrets.enc"));
  EXPECT_TRUE(fs::exists(root_ / "previous" / "onec"));
  EXPECT_EQ(fs::status(root_ / "secrets").permissions(), fs::perms::owner_all);
}

TEST_F(RuntimeTest, InitOnARegularFileFailsAndKeepsTheCurrentRuntime) {
  // The root is the "ok" subdirectory, which init must create together with its parents.
  ondrel::core::Runtime& before = ondrel::core::init(settings_for(root_ / "ok"));
  fs::create_directories(root_);
  std::ofstream(root_ / "file") << "not a directory";
  // Creating the skeleton below a regular file fails with filesystem_error, and the runtime from
  // the first init stays current.
  EXPECT_THROW(ondrel::core::init(settings_for(root_ / "file")), fs::filesystem_error);
  EXPECT_EQ(&ondrel::core::get_runtime(), &before);
}
