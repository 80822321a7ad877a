// The stack a tool test runs on: a fresh Fernet key in MCP_ONDREL_KEY and the runtime initialised
// on a scratch stack root with the env secret backend, and a platform build whose designer (1cv8)
// is the onec-emulator stand-in.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/platform.h"

namespace ondrel::testing {

namespace fs = std::filesystem;

// Sets a fresh key and initialises the runtime on `stack_root` (secret_backend env); the previous
// MCP_ONDREL_KEY, or its absence, comes back on destruction.
class StackGuard {
 public:
  explicit StackGuard(const fs::path& stack_root);
  ~StackGuard();
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;

 private:
  std::optional<std::string> saved_key_;
};

// Build `version` whose bin_dir (created) holds 1cv8 as a symbolic link to `emulator`.
core::PlatformInstall emulator_platform_at(const fs::path& bin_dir, const std::string& version,
                                           const fs::path& emulator);

#ifdef ONDREL_BINARY_DIR
// Build `version` whose bin_dir (created) holds 1cv8 as a link to the onec-emulator built with the tests.
inline core::PlatformInstall emulator_platform(const fs::path& bin_dir, const std::string& version) {
  return emulator_platform_at(bin_dir, version, fs::path(ONDREL_BINARY_DIR) / "onec-emulator");
}
#endif

}  // namespace ondrel::testing
