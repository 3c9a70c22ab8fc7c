// The whole encryption and decryption of one buffer through the streaming pipeline, without
// terminal or files: compression, XOR, restoration. 16 MiB of text-like data.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/processors.h"
#include "pipeline/memory_container.h"

namespace {

using namespace kelvaro;

std::vector<uint8_t> TextLike(size_t n) {
  std::vector<uint8_t> v;
  v.reserve(n);
  uint32_t x = 12345;
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "stream ", "cipher ", "\n"};
  while (v.size() < n) {
    x = x * 1103515245 + 12345;
    const char* w = words[(x >> 16) % 7];
    v.insert(v.end(), w, w + std::strlen(w));
    const std::string num = std::to_string((x >> 8) % 1000);
    v.insert(v.end(), num.begin(), num.end());
  }
  v.resize(n);
  return v;
}

Key BenchKey() {
  uint8_t password[PasswordCapacity] = {'b', 'e', 'n', 'c', 'h'};
  Key key;
  KeyFromPassword(key, password);
  return key;
}

// The run's pipeline from memory to memory, with a pool as the run sizes it.
struct Pipelines {
  pipeline::WorkerPool pool{os::UsableProcessors() + 1};
  pipeline::PayloadPipeline encrypt{pool}, decrypt{pool};
  Pipelines() {
    encrypt.Prepare(pipeline::Direction::Encrypt);
    decrypt.Prepare(pipeline::Direction::Decrypt);
  }
};

void BM_Encrypt16MiB(benchmark::State& state) {
  const auto data = TextLike(size_t{16} << 20);
  const Key key = BenchKey();
  static Pipelines p;
  for (auto _ : state) {
    std::vector<uint8_t> container;
    pipeline::EncryptToMemory(p.encrypt, data.data(), data.size(), key, 1, &container);
    benchmark::DoNotOptimize(container.data());
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Encrypt16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Decrypt16MiB(benchmark::State& state) {
  const auto data = TextLike(size_t{16} << 20);
  const Key key = BenchKey();
  static Pipelines p;
  std::vector<uint8_t> container;
  pipeline::EncryptToMemory(p.encrypt, data.data(), data.size(), key, 1, &container);
  for (auto _ : state) {
    std::vector<uint8_t> restored;
    pipeline::DecryptFromMemory(p.decrypt, container.data(), container.size(), key, &restored);
    benchmark::DoNotOptimize(restored.data());
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Decrypt16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
