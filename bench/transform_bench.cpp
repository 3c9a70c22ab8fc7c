// The whole encryption and decryption of one buffer through the streaming pipeline, without
// terminal or files: compression, XOR, restoration. 16 MiB of text-like data.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keys/derive_key.h"
#include "os/processors.h"
#include "tests/test_data.h"
#include "transform/memory_container.h"

namespace {

using namespace kelvaro;

// The run's pipeline from memory to memory, with a pool as the run sizes it.
struct Pipelines {
  concurrency::WorkerPool pool{os::UsableProcessors() + 1};
  encryption::Encryption encrypt{pool};
  restore::Decryption decrypt{pool};
  Pipelines() {
    encrypt.Prepare();
    decrypt.Prepare();
  }
};

void BM_Encrypt16MiB(benchmark::State& state) {
  const auto data = test::AsBytes(test::WordText(size_t{16} << 20, 1));
  const Key key = test::PasswordKey("bench");
  static Pipelines p;
  for (auto _ : state) {
    std::vector<uint8_t> container;
    transform::EncryptToMemory(p.encrypt, data.data(), data.size(), key, 1, &container);
    benchmark::DoNotOptimize(container.data());
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Encrypt16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Decrypt16MiB(benchmark::State& state) {
  const auto data = test::AsBytes(test::WordText(size_t{16} << 20, 1));
  const Key key = test::PasswordKey("bench");
  static Pipelines p;
  std::vector<uint8_t> container;
  transform::EncryptToMemory(p.encrypt, data.data(), data.size(), key, 1, &container);
  for (auto _ : state) {
    std::vector<uint8_t> restored;
    transform::DecryptFromMemory(p.decrypt, container.data(), container.size(), key, &restored);
    benchmark::DoNotOptimize(restored.data());
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Decrypt16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
