#include "platform_tree.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace ondrel::testing {

namespace {

constexpr std::string_view FAKE_PROGRAM = "#!/bin/sh\necho \"fake 1C program $0 $*\"\n";

}  // namespace

// Tries up to 100 random suffixes and keeps the first directory that create_directory actually
// created; the stored path is canonicalized, so it compares equal to paths that have been
// resolved.
TempTree::TempTree(std::string_view prefix) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(random()));
    if (fs::create_directory(candidate)) {
      path_ = fs::weakly_canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempTree::~TempTree() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Creates the parent directories and truncates any existing file; executable adds the execute bit
// for owner, group and others.
void write_file(const fs::path& path, std::string_view bytes, bool executable) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  if (executable) {
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool as_unprivileged_user(const std::function<bool()>& check) {
  constexpr uid_t NOBODY = 65534;
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    bool answer = false;
    // The group is dropped before the user, because after setuid the process can no longer change
    // its group. Failing either step, or a check that throws, answers false, and _exit ends the
    // child without running the parent's cleanup.
    if (::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0) {
      try {
        answer = check();
      } catch (...) {
        answer = false;
      }
    }
    ::_exit(answer ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Programs go into <version>/bin or into <version> itself. Each wanted program is either a shell
// script echoing its name and arguments or a symlink to program_path, which replaces any earlier
// file of that name.
fs::path add_build(const fs::path& root, const FakeBuild& build) {
  const fs::path version_dir = root / build.version;
  const fs::path bin_dir = build.bin_layout ? version_dir / "bin" : version_dir;
  fs::create_directories(bin_dir);
  auto place = [&](bool wanted, const std::string& name) {
    if (!wanted) return;
    const fs::path exe = bin_dir / (name + build.exe_suffix);
    if (build.program_path.empty()) {
      write_file(exe, FAKE_PROGRAM, true);
    } else {
      fs::remove(exe);
      fs::create_symlink(build.program_path, exe);
    }
  };
  place(build.has_designer, "1cv8");
  place(build.has_ibcmd, "ibcmd");
  place(build.has_rac, "rac");
  for (const auto& name : build.hbk_files) write_file(bin_dir / name, "hbk " + name);
  return bin_dir;
}

}  // namespace ondrel::testing
