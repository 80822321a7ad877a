// Profile store hot paths: Fernet on a store-sized plaintext, and a whole read or
// read-modify-write of a store holding a handful of profiles (every operation decrypts the file).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "core/fernet.h"
#include "core/secrets.h"

namespace {

namespace fs = std::filesystem;
using ondrel::core::Fernet;
using ondrel::core::SecretStore;

// Builds ten profile objects in store-file shape. `i ? ", " : ""` puts a separator before every
// entry but the first.
std::string store_sized_plaintext() {
  std::string text = R"({"version": 1, "profiles": {)";
  for (int i = 0; i < 10; ++i)
    text += (i ? ", " : "") + std::string(R"("p)") + std::to_string(i) +
            R"(": {"kind": "file", "file": "/srv/1c/base", "ib_user": "user", "ib_password": "secret-value"})";
  return text + "}}";
}

void BM_FernetEncrypt(benchmark::State& state) {
  // Each benchmark generates its own key, so no key material is shared between cases.
  Fernet f(Fernet::generate_key());
  std::string text = store_sized_plaintext();
  // Only encryption is timed. Throughput counts plaintext bytes.
  for (auto _ : state) benchmark::DoNotOptimize(f.encrypt(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FernetEncrypt);

void BM_FernetDecrypt(benchmark::State& state) {
  Fernet f(Fernet::generate_key());
  std::string text = store_sized_plaintext();
  // The token is made once, outside timing, and every iteration decrypts that same token.
  // Throughput still counts plaintext bytes, as in BM_FernetEncrypt.
  std::string token = f.encrypt(text);
  for (auto _ : state) benchmark::DoNotOptimize(f.decrypt(token));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FernetDecrypt);

// A store of ten profiles in a temporary directory, keyed from the environment.
struct TempStore {
  fs::path dir;
  std::unique_ptr<SecretStore> store;
  // mkdtemp gives a unique directory. The key variable is set before the store is constructed with
  // the "env" backend and filled.
  TempStore() {
    std::string tmpl = (fs::temp_directory_path() / "ondrel-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ::setenv("MCP_ONDREL_KEY", Fernet::generate_key().c_str(), 1);
    store = std::make_unique<SecretStore>(dir / "secrets.enc", "env", nullptr);
    // Profiles p0 to p9 are written during setup, before any timing starts.
    for (int i = 0; i < 10; ++i)
      store->set("p" + std::to_string(i), {{"kind", "file"}, {"ib_user", "u"}, {"ib_password", "pw"}});
  }
  // Removes the directory together with the store file inside it.
  ~TempStore() { fs::remove_all(dir); }
};

void BM_StoreGet(benchmark::State& state) {
  TempStore t;
  // Each iteration reads profile p5 from the ten-profile store.
  for (auto _ : state) benchmark::DoNotOptimize(t.store->get("p5"));
}
BENCHMARK(BM_StoreGet);

void BM_StoreSet(benchmark::State& state) {
  TempStore t;
  // Each iteration sets p5 to a one-field value. The store keeps ten profiles throughout.
  for (auto _ : state) benchmark::DoNotOptimize(t.store->set("p5", {{"note", "n"}}));
}
BENCHMARK(BM_StoreSet);

}  // namespace
