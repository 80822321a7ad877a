/*
 * Sets up and later restores the process state a tool test runs under, and builds a platform
 * record whose thick client 1cv8 is a symbolic link to a given program.
 */
#include "stack_fixture.h"

#include <cstdlib>

#include "config/settings.h"
#include "core/fernet.h"
#include "core/runtime.h"

namespace ondrel::testing {

StackGuard::StackGuard(const fs::path& stack_root) {
  // Saved before being overwritten so the destructor can put the old value back, or unset the
  // variable if it was absent.
  if (const char* key = std::getenv("MCP_ONDREL_KEY")) saved_key_ = key;
  ::setenv("MCP_ONDREL_KEY", core::Fernet::generate_key().c_str(), 1);
  config::Settings settings;
  settings.stack_root = stack_root;
  settings.secret_backend = "env";
  core::init(settings);
}

StackGuard::~StackGuard() {
  if (saved_key_) ::setenv("MCP_ONDREL_KEY", saved_key_->c_str(), 1);
  else ::unsetenv("MCP_ONDREL_KEY");
}

core::PlatformInstall emulator_platform_at(const fs::path& bin_dir, const std::string& version,
                                           const fs::path& emulator) {
  core::PlatformInstall platform;
  platform.version = version;
  platform.bin_dir = bin_dir;
  fs::create_directories(bin_dir);
  // create_symlink throws if bin_dir/1cv8 already exists, so each call needs a bin_dir that has no
  // 1cv8 yet.
  fs::create_symlink(emulator, bin_dir / "1cv8");
  platform.thick = bin_dir / "1cv8";
  return platform;
}

}  // namespace ondrel::testing
