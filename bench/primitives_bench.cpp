// Micro benchmarks of the primitives on every byte's path. SealXor is compared with a memcpy of the
// same 64 MiB in the same run; the ratio is printed at the end (goal: at most 4). A guess's
// symbols resolved into bytes, as every guessed piece's are.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cipher/seal.h"
#include "keys/sha1.h"
#include "zstream/deflate_decoder.h"

namespace {

using namespace kelvaro;

constexpr size_t Big = size_t{64} << 20;
const uint32_t BenchKey[5] = {1, 2, 3, 4, 5};

void BM_Sha1Compress(benchmark::State& state) {
  uint32_t s[5] = {};
  uint8_t block[64] = {1};
  for (auto _ : state) {
    Sha1Compress(s, block);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Sha1Compress);

void BM_SealInit(benchmark::State& state) {
  SealContext c;
  uint32_t nonce = 0;
  for (auto _ : state) {
    SealInit(c, BenchKey, nonce++);
    benchmark::DoNotOptimize(c.Block[0]);
  }
}
BENCHMARK(BM_SealInit);

void BM_SealXor64MiB(benchmark::State& state) {
  static SealContext c;
  SealInit(c, BenchKey, 0);
  std::vector<uint8_t> data(Big, 0x42);
  for (auto _ : state) {
    SealXor(c, data.data(), static_cast<uint32_t>(data.size()), 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * Big);
}
BENCHMARK(BM_SealXor64MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_Memcpy64MiB(benchmark::State& state) {
  std::vector<uint8_t> from(Big, 0x42), to(Big, 0x24);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), Big);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * Big);
}
BENCHMARK(BM_Memcpy64MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A guess's room of symbols, a quarter of them references into the window, as text's are.
void BM_ResolveSymbols(benchmark::State& state) {
  constexpr size_t n = size_t{1} << 20;
  std::vector<uint16_t> symbols(n);
  uint32_t x = 12345;
  for (auto& s : symbols) {
    x = x * 1103515245 + 12345;
    s = static_cast<uint16_t>((x >> 16) % 4 == 0 ? 256 + (x >> 8) % WindowBytes : (x >> 20) % 256);
  }
  std::vector<uint8_t> window(WindowBytes, 0x61), out(n);
  static SymbolResolver resolver;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        resolver.Resolve(symbols.data(), n, window.data(), window.size(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_ResolveSymbols)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration so the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto x = reporter.seconds.find("BM_SealXor64MiB/min_time:1.000");
  const auto m = reporter.seconds.find("BM_Memcpy64MiB/min_time:1.000");
  if (x != reporter.seconds.end() && m != reporter.seconds.end())
    std::printf("SealXor / memcpy over 64 MiB: %.2f\n", x->second / m->second);
  benchmark::Shutdown();
  return 0;
}
