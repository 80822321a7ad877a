// ext_sync at its payload limit: 500 text files (2 MiB in all) into a fresh task, where every
// file is normalised, hashed and written; and the same call re-sent, where each file costs one
// normalisation and one hash of the stored copy and nothing is written.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/fernet.h"
#include "core/runtime.h"
#include "tools/deploy_tools.h"

namespace fs = std::filesystem;
using ondrel::tools::FileEntry;

namespace {

constexpr int FILES = 500;

// A stack root of its own, initialised once for every case of this file.
const fs::path& stack_root() {
  static const fs::path root = [] {
    const fs::path dir = fs::temp_directory_path() / ("ondrel-bench-deploy-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ::setenv("MCP_ONDREL_KEY", ondrel::core::Fernet::generate_key().c_str(), 1);
    ondrel::config::Settings settings;
    settings.stack_root = dir;
    settings.secret_backend = "env";
    ondrel::core::init(settings);
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("ondrel-bench-deploy-" + std::to_string(::getpid()))); });
    return dir;
  }();
  return root;
}

// 500 BSL modules with LF line ends and no byte-order mark, as agents send them: just under the
// 2097152-character limit in all.
std::vector<FileEntry> payload() {
  const std::size_t per_file = ondrel::tools::MAX_PAYLOAD_BYTES / FILES;
  std::vector<FileEntry> files;
  for (int i = 0; i < FILES; ++i) {
    std::string text;
    text.reserve(per_file);
    while (text.size() + 40 < per_file) text += "\tРезультат = Результат + " + std::to_string(i) + ";\n";
    text.resize(per_file, ' ');
    files.push_back({"CommonModules/M" + std::to_string(i) + "/Ext/Module.bsl", text, std::nullopt, std::nullopt});
  }
  return files;
}

fs::path task_path(const std::string& task) { return stack_root() / "data" / "tasks" / "bench" / task; }

void BM_ExtSyncFreshTask(benchmark::State& state) {
  stack_root();
  ondrel::tools::ExtSyncArgs args{"", payload(), "ext", "bench", false};
  int round = 0;
  for (auto _ : state) {
    args.task_id = "fresh-" + std::to_string(round++);
    const std::string out = ondrel::tools::ext_sync(args);
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    fs::remove_all(task_path(args.task_id));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ondrel::tools::MAX_PAYLOAD_BYTES));
}
BENCHMARK(BM_ExtSyncFreshTask)->Unit(benchmark::kMillisecond);

void BM_ExtSyncResentUnchanged(benchmark::State& state) {
  stack_root();
  const ondrel::tools::ExtSyncArgs args{"resent", payload(), "ext", "bench", false};
  ondrel::tools::ext_sync(args);
  for (auto _ : state) {
    const std::string out = ondrel::tools::ext_sync(args);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ondrel::tools::MAX_PAYLOAD_BYTES));
}
BENCHMARK(BM_ExtSyncResentUnchanged)->Unit(benchmark::kMillisecond);

// Baseline for the fresh case: the same files written by plain POSIX calls (directories, a
// temporary sibling, rename), with and without one fsync per file — no checks, no normalisation,
// no hashing, no result.
void plain_writes(benchmark::State& state, bool flush) {
  stack_root();
  const std::vector<FileEntry> files = payload();
  int round = 0;
  for (auto _ : state) {
    const fs::path area = task_path("baseline-" + std::to_string(round++)) / "ext";
    for (const auto& file : files) {
      const fs::path dest = area / file.path;
      fs::create_directories(dest.parent_path());
      const std::string part = dest.string() + ".part";
      const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, file.text->data(), file.text->size()) < 0 || (flush && ::fsync(fd) != 0)) {
        state.SkipWithError("write failed");
      }
      ::close(fd);
      fs::rename(part, dest);
    }
    state.PauseTiming();
    fs::remove_all(area.parent_path());
    state.ResumeTiming();
  }
}
void BM_BaselinePlainWrites(benchmark::State& state) { plain_writes(state, false); }
void BM_BaselinePlainWritesFsync(benchmark::State& state) { plain_writes(state, true); }
BENCHMARK(BM_BaselinePlainWrites)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselinePlainWritesFsync)->Unit(benchmark::kMillisecond);

}  // namespace
