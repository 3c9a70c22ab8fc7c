// The whole encryption and decryption of one buffer, without terminal or files: compression,
// keystream set-up and XOR, restoration. 16 MiB of text-like data.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/transform.h"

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

void BM_EncryptBuffer16MiB(benchmark::State& state) {
  const auto data = TextLike(size_t{16} << 20);
  const Key key = BenchKey();
  static SealContext seal;
  for (auto _ : state) {
    FileHeader header;
    WorkBuffer work;
    EncryptBuffer(data.data(), data.size(), key, 1, seal, header, work);
    benchmark::DoNotOptimize(work.Data);
    std::free(work.Data);
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_EncryptBuffer16MiB)->Unit(benchmark::kMillisecond);

void BM_DecryptBuffer16MiB(benchmark::State& state) {
  const auto data = TextLike(size_t{16} << 20);
  const Key key = BenchKey();
  static SealContext seal;
  FileHeader header;
  WorkBuffer packed;
  EncryptBuffer(data.data(), data.size(), key, 1, seal, header, packed);
  std::vector<uint8_t> container(header.Bytes, header.Bytes + HeaderSize);
  container.insert(container.end(), packed.Data, packed.Data + packed.Length);
  std::free(packed.Data);
  std::vector<uint8_t> copy(container.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(copy.data(), container.data(), container.size());  // decryption is in place
    state.ResumeTiming();
    WorkBuffer work;
    const uint8_t* restored;
    size_t n;
    DecryptContainer(copy.data(), copy.size(), key, seal, work, &restored, &n);
    benchmark::DoNotOptimize(restored);
    std::free(work.Data);
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_DecryptBuffer16MiB)->Unit(benchmark::kMillisecond);

}  // namespace
