// Reading the audit tail: cost should follow the limit, not the size of the log.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/audit.h"
#include "util/json_text.h"

namespace fs = std::filesystem;

namespace {

// The directory sits beside the running executable, found through /proc/self/exe, and is created
// if absent, so generated logs persist between runs and are reused.
fs::path bench_data_dir() {
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "bench-data";
  fs::create_directories(dir);
  return dir;
}

// A log of realistic entries of at least `bytes`, written once and reused by later runs.
fs::path audit_log_of(std::uintmax_t bytes, const std::string& name) {
  const fs::path path = bench_data_dir() / name;
  std::error_code ec;
  // Reuse check: an existing file of at least `bytes` is returned unchanged, and anything smaller
  // is regenerated from scratch.
  if (fs::exists(path, ec) && fs::file_size(path, ec) >= bytes) return path;
  const fs::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    std::string buffer;
    buffer.reserve(8 << 20);
    std::uintmax_t written = 0;
    for (std::uint64_t i = 0; written + buffer.size() < bytes; ++i) {
      // Entries vary with i: i divisible by 3 gives load_extension and i divisible by 5 gives
      // error. The task id and detail carry i, so no two lines are identical.
      const ondrel::core::json entry = {
          {"ts", "2025-03-01T12:34:56.789012+00:00"},
          {"tool", i % 3 ? "ext_verify" : "load_extension"},
          {"status", i % 5 ? "ok" : "error"},
          {"args", {{"profile", "erp-test"}, {"task_id", "task-" + std::to_string(i)}, {"execute", true},
                    {"ib_password", "***"}}},
          {"detail", "passed: Проверка модулей завершена, ошибок нет (" + std::to_string(i) + ")"}};
      buffer += ondrel::util::dump_line(entry);
      buffer += '\n';
      if (buffer.size() >= (8u << 20)) {  // large buffered writes
        out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        written += buffer.size();
        buffer.clear();
      }
    }
    // This writes the remainder. The enclosing block closes the stream before the rename.
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  }
  fs::rename(partial, path);
  return path;
}

// The log is opened once, outside timing. Each iteration asks for the last `limit` entries, and a
// shorter result marks the run as failed.
void tail_of(benchmark::State& state, const fs::path& path) {
  const ondrel::core::AuditLog log(path);
  const auto limit = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto entries = log.tail(limit);
    benchmark::DoNotOptimize(entries);
    if (entries.size() != limit) state.SkipWithError("short tail");
  }
  // The log size is reported beside the timing so that the 1 GiB and 200 KiB cases can be compared
  // at equal limits.
  state.counters["log_MiB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_AuditTail_1GiB(benchmark::State& state) { tail_of(state, audit_log_of(1ull << 30, "audit-1g.log")); }
void BM_AuditTail_Small(benchmark::State& state) { tail_of(state, audit_log_of(200ull << 10, "audit-200k.log")); }

// Baseline: what reading the whole log costs, the lower bound of a tail that reads everything.
void BM_WholeFileLineCount_1GiB(benchmark::State& state) {
  // This uses the same file as BM_AuditTail_1GiB, so the baseline and the tail measure one log.
  const fs::path path = audit_log_of(1ull << 30, "audit-1g.log");
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    std::size_t lines = 0;
    std::size_t n = 0;
    // The file is read in 1 MiB chunks and newlines are counted, with no parsing. This is the
    // cheapest full read.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
      lines += static_cast<std::size_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
    }
    std::fclose(file);
    benchmark::DoNotOptimize(lines);
  }
}

void BM_AuditRecord(benchmark::State& state) {
  // The pid in the name keeps concurrent runs apart. The file grows by one record per iteration
  // and is removed afterwards.
  const fs::path path = bench_data_dir() / ("audit-record-" + std::to_string(::getpid()) + ".log");
  const ondrel::core::AuditLog log(path);
  const ondrel::core::json args = {{"profile", "erp-test"}, {"task_id", "t-1"}, {"ib_password", "secret"}};
  for (auto _ : state) log.record("ext_sync", args, "ok", "3 files written");
  fs::remove(path);
}

}  // namespace

BENCHMARK(BM_AuditTail_1GiB)->Arg(200)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AuditTail_Small)->Arg(200)->Arg(500)->Unit(benchmark::kMicrosecond);
// The run is fixed at three iterations because each one reads the whole 1 GiB file.
BENCHMARK(BM_WholeFileLineCount_1GiB)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuditRecord)->Unit(benchmark::kMicrosecond);
