// Emitting tool results: the YAML text every call returns, and the JSON line of an audit entry.
#include <benchmark/benchmark.h>

#include "util/json_text.h"
#include "util/yaml_output.h"

namespace {

using ondrel::util::json;

// A result like ext_verify's: a few scalars, a list of diagnostics, steps and a log excerpt.
json typical_result() {
  // Twenty diagnostics are built. When i is a multiple of 4 (0, 4, 8…) the severity is warning,
  // otherwise error, and the messages carry Cyrillic text, so the emitters handle non-ASCII.
  json diagnostics = json::array();
  for (int i = 0; i < 20; ++i) {
    diagnostics.push_back({{"module", "CommonModule.ОбщегоНазначения.Module"},
                           {"line", 100 + i},
                           {"column", 5},
                           {"severity", i % 4 ? "error" : "warning"},
                           {"message", "Переменная не определена (Результат" + std::to_string(i) + ")"}});
  }
  json steps = json::array();
  // Three steps are built, each with a long command string.
  for (const char* step : {"copy", "load", "check"}) {
    steps.push_back({{"step", step}, {"executed", true}, {"success", true}, {"returncode", 0},
                     {"command", "/opt/1cv8/x86_64/8.3.25.1234/1cv8 DESIGNER /F /srv/stack/data/backups/scratch/erp-t1"}});
  }
  std::string log;
  // Forty newline-terminated lines are joined into one string, so the result holds a multi-line
  // scalar.
  for (int i = 0; i < 40; ++i) log += "2025-03-01 12:00:" + std::to_string(10 + i) + " Обработка объекта " + std::to_string(i) + "\n";
  // An empty warnings array is included, so empty containers are emitted too.
  return {{"task_id", "t1"}, {"profile", "erp-test"}, {"platform_version", "8.3.25.1234"}, {"passed", false},
          {"diagnostics", diagnostics}, {"steps", steps}, {"log", log}, {"warnings", json::array()}};
}

void BM_YamlTypicalResult(benchmark::State& state) {
  const json result = typical_result();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Output sizes are summed, so the reported throughput is in emitted bytes, not input size.
    std::string text = ondrel::util::ok(result);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_YamlSmallResult(benchmark::State& state) {
  // A two-field result isolates the fixed cost of each ok() call.
  const json result = {{"name", "erp-test"}, {"deleted", true}};
  for (auto _ : state) benchmark::DoNotOptimize(ondrel::util::ok(result));
}

void BM_JsonLineTypicalResult(benchmark::State& state) {
  const json result = typical_result();
  // The same result is emitted through dump_line, the serialiser the audit benchmark uses to write
  // log lines.
  for (auto _ : state) benchmark::DoNotOptimize(ondrel::util::dump_line(result));
}

}  // namespace

BENCHMARK(BM_YamlTypicalResult)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_YamlSmallResult)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonLineTypicalResult)->Unit(benchmark::kMicrosecond);
