// Task sandbox hot paths against the tools an operator would otherwise use: text normalisation of
// a typical module, a work tree of a full dump against `cp -al`, hashing an area against
// `sha1sum`. The big fixtures are sized by environment variables:
//   ONDREL_BENCH_TREE_FILES  files in the reference dump (default 5000; 50000 for the full figure)
//   ONDREL_BENCH_HASH_MIB    MiB of files to hash (default 64; 1024 for the full figure)
// They are generated once per run under the temporary directory and removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/sandbox.h"

extern char** environ;

namespace fs = std::filesystem;
namespace core = ondrel::core;

namespace {

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return static_cast<std::size_t>(std::strtoull(value, nullptr, 10));
}

// Runs a program with an argument vector, output discarded; false unless it exits 0.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A scratch directory for the big fixtures, removed when the run ends.
class Scratch {
 public:
  static Scratch& get() {
    static Scratch scratch;
    return scratch;
  }
  const fs::path& path() const { return path_; }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

 private:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "ondrel-bench-sandbox-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch directory");
    path_ = pattern;
  }
  fs::path path_;
};

// A dump-shaped tree: object directories of XML descriptions with Ext/ module files.
const fs::path& reference_tree() {
  static const fs::path root = [] {
    const std::size_t files = env_size("ONDREL_BENCH_TREE_FILES", 5000);
    const fs::path dir = Scratch::get().path() / ("reference-" + std::to_string(files));
    const std::string body(600, 'x');
    for (std::size_t i = 0; i < files; ++i) {
      const std::size_t object = i / 10;
      const fs::path file = dir / ("Kind" + std::to_string(object % 40)) / ("Object" + std::to_string(object)) /
                            (i % 10 == 0 ? "Object.xml" : "Ext/Module" + std::to_string(i % 10) + ".bsl");
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << body << i;
    }
    return dir;
  }();
  return root;
}

// Files of 1 MiB random bytes adding up to the configured size, and their paths.
const std::vector<std::string>& hash_files() {
  static const std::vector<std::string> paths = [] {
    const std::size_t mib = env_size("ONDREL_BENCH_HASH_MIB", 64);
    const fs::path dir = Scratch::get().path() / ("hash-" + std::to_string(mib));
    std::vector<std::string> out;
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(core::HASH_CHUNK / sizeof(std::uint64_t));
    for (std::size_t i = 0; i < mib; ++i) {
      const fs::path file = dir / ("d" + std::to_string(i / 64)) / ("blob" + std::to_string(i) + ".bin");
      fs::create_directories(file.parent_path());
      for (auto& word : block) word = random();
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(core::HASH_CHUNK));
      out.push_back(file.string());
    }
    return out;
  }();
  return paths;
}

std::string typical_module(bool crlf) {
  std::string text;
  const char* eol = crlf ? "\r\n" : "\n";
  for (int i = 0; text.size() < 60000; ++i) {
    text += "// Обработчик события формы " + std::to_string(i) + eol;
    text += "&НаСервере" + std::string(eol) + "Процедура Обработать" + std::to_string(i) + "(Параметры) Экспорт" + eol;
    text += "\tЕсли Параметры.Количество() = 0 Тогда" + std::string(eol) + "\t\tВозврат;" + eol +
            "\tКонецЕсли;" + eol + "\tРезультат = Параметры[0] * 2; // comment" + eol + "КонецПроцедуры" + eol + eol;
  }
  return text;
}

void normalise(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto stored = core::normalise_text(text, ".bsl");
    benchmark::DoNotOptimize(stored);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NormaliseText_LfModule(benchmark::State& state) { normalise(state, typical_module(false)); }
void BM_NormaliseText_CrlfBomModule(benchmark::State& state) {
  normalise(state, std::string(core::BOM) + typical_module(true));
}

// ---- work tree of a full dump ----

fs::path fresh_work(const std::string& name) {
  const fs::path work = Scratch::get().path() / name;
  std::error_code ec;
  fs::remove_all(work, ec);
  return work;
}

void BM_Materialise(benchmark::State& state) {
  const fs::path& reference = reference_tree();
  const fs::path overlay = Scratch::get().path() / "overlay";
  fs::create_directories(overlay / "Kind1/Object1/Ext");
  std::ofstream(overlay / "Kind1/Object1/Ext/Module1.bsl") << "overlay";
  std::uint64_t files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path work = fresh_work("work-materialise");
    state.ResumeTiming();
    const auto result = core::materialise(reference, overlay, work);
    files = result["reference_files"].get<std::uint64_t>();
  }
  state.counters["files"] = static_cast<double>(files);
}

// Baseline: the same tree as hard links by coreutils.
void BM_Materialise_Baseline_CpAl(benchmark::State& state) {
  const fs::path& reference = reference_tree();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path work = fresh_work("work-cp");
    state.ResumeTiming();
    if (!run({"cp", "-al", reference.string(), work.string()})) state.SkipWithError("cp -al failed");
  }
}

// ---- hashing an area ----

void BM_ListFiles(benchmark::State& state) {
  const auto& files = hash_files();
  const fs::path area = fs::path(files.front()).parent_path().parent_path();
  for (auto _ : state) {
    auto listing = core::list_files(area);
    if (listing.size() != files.size()) state.SkipWithError("short listing");
    benchmark::DoNotOptimize(listing);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * files.size() * core::HASH_CHUNK));
}

// Baseline: coreutils hashing the same files.
void BM_ListFiles_Baseline_Sha1sum(benchmark::State& state) {
  std::vector<std::string> argv = {"sha1sum"};
  for (const auto& file : hash_files()) argv.push_back(file);
  for (auto _ : state) {
    if (!run(argv)) state.SkipWithError("sha1sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (argv.size() - 1) * core::HASH_CHUNK));
}

}  // namespace

BENCHMARK(BM_NormaliseText_LfModule)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NormaliseText_CrlfBomModule)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Materialise)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Materialise_Baseline_CpAl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ListFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ListFiles_Baseline_Sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
