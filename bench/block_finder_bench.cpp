// The block finder's speed and precision, one thread, from memory.
//   kelvaro_block_finder_bench [MB] [FILE...]
// For noise and for zlib's streams (of the files given, or else of generated text) at several
// levels and strategies: the searched input in MB/s (the whole stream scanned from each candidate
// on; median of 5), the candidates that are no block zlib reads, per MB of stream, and from bits
// spread over the stream, how often the first candidate comes before the next block zlib reads and
// how far past the bit that block lies.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/stream_shapes.h"
#include "tests/test_data.h"
#include "zstream/block_finder.h"

using namespace kelvaro;

namespace {

std::vector<uint8_t> ZlibStream(const std::vector<uint8_t>& data, int level, int strategy) {
  return test::OneStream(std::string(data.begin(), data.end()), level, strategy).Stream;
}

// The non-final block starts zlib's inflate stops at.
std::vector<uint64_t> ZlibStarts(const std::vector<uint8_t>& stream, size_t data_length) {
  std::vector<uint64_t> starts = test::BlockStarts(stream, data_length);
  if (!starts.empty()) starts.pop_back();  // the final block's
  return starts;
}

// A candidate that reads the same stored block as a true start: LEN at the same byte.
bool SameBlock(const std::vector<uint8_t>& s, uint64_t candidate, uint64_t start) {
  const auto stored = [&](uint64_t b) {
    return ((s[b / 8] | s[b / 8 + 1] << 8) >> (b % 8) & 7) == 0;
  };
  return candidate == start ||
         (stored(candidate) && stored(start) && (candidate + 10) / 8 == (start + 10) / 8);
}

void Measure(const BlockFinder& finder, const char* name, const std::vector<uint8_t>& s,
             const std::vector<uint64_t>& starts) {
  const uint64_t bits = uint64_t{s.size()} * 8;
  std::vector<double> times;
  std::vector<uint64_t> found;
  for (int round = 0; round < 5; ++round) {
    found.clear();
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t b = finder.Find(s.data(), s.size(), 0, bits); b != NoBlockStart;
         b = finder.Find(s.data(), s.size(), b + 1, bits))
      found.push_back(b);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  size_t false_ones = 0;
  for (uint64_t b : found) {
    const auto next = std::lower_bound(starts.begin(), starts.end(), b);
    const bool true_one = (next != starts.end() && SameBlock(s, b, *next)) ||
                          (next != starts.begin() && SameBlock(s, b, *(next - 1)));
    if (!true_one) ++false_ones;
  }
  // From bits spread over the stream: the first candidate against the next true start.
  size_t queries = 0, early = 0, missed = 0;
  std::vector<uint64_t> ahead;
  for (uint64_t from = 7; from < bits; from += 4099 * 8 + 3) {
    const auto next = std::lower_bound(starts.begin(), starts.end(), from);
    if (next == starts.end()) break;
    ++queries;
    const uint64_t b = finder.Find(s.data(), s.size(), from, bits);
    if (b == *next || SameBlock(s, b, *next)) {
      ahead.push_back(*next - from);
    } else if (b < *next) {
      ++early;
    } else {
      ++missed;
    }
  }
  std::sort(ahead.begin(), ahead.end());
  const double mb = static_cast<double>(s.size()) / 1e6;
  std::printf("| %s | %.1f | %zu | %.0f | %zu | %.2f | %zu/%zu | %zu | %.1f | %.1f |\n", name, mb,
              starts.size(), mb / times[2], false_ones, static_cast<double>(false_ones) / mb, early,
              queries, missed,
              ahead.empty() ? 0.0 : static_cast<double>(ahead[ahead.size() / 2]) / 8192,
              ahead.empty() ? 0.0 : static_cast<double>(ahead[ahead.size() * 9 / 10]) / 8192);
}

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc >= 2 ? std::strtoul(argv[1], nullptr, 10) : 32;
  const size_t n = mb << 20;
  std::vector<uint8_t> text;
  for (int k = 2; k < argc; ++k) {
    const auto f = ReadFile(argv[k]);
    text.insert(text.end(), f.begin(), f.end());
  }
  if (text.empty()) text = test::AsBytes(test::WordText(n, 1));
  while (text.size() < n)
    text.insert(text.end(), text.begin(),
                text.begin() + static_cast<long>(std::min(text.size(), n - text.size())));
  text.resize(n);
  const BlockFinder finder;
  std::printf(
      "| input | MB | blocks | MB/s | false candidates | per MB | first before the next block "
      "| missed | median KiB to the next block | 90%% "
      "|\n|---|---|---|---|---|---|---|---|---|---|\n");
  Measure(finder, "noise", test::AsBytes(test::RandomBytes(n, 7)), {});
  const struct {
    const char* name;
    int level, strategy;
  } streams[] = {
      {"text, level 1", 1, Z_DEFAULT_STRATEGY},  {"text, level 6", 6, Z_DEFAULT_STRATEGY},
      {"text, level 9", 9, Z_DEFAULT_STRATEGY},  {"text, level 6 filtered", 6, Z_FILTERED},
      {"text, Huffman only", 6, Z_HUFFMAN_ONLY}, {"text, RLE", 6, Z_RLE},
      {"text, fixed codes", 6, Z_FIXED},
  };
  for (const auto& c : streams) {
    const auto s = ZlibStream(text, c.level, c.strategy);
    Measure(finder, c.name, s, ZlibStarts(s, text.size()));
  }
  const auto noise = test::AsBytes(test::RandomBytes(n, 8));
  const auto stored = ZlibStream(noise, 6, Z_DEFAULT_STRATEGY);
  Measure(finder, "noise, level 6 (stored)", stored, ZlibStarts(stored, noise.size()));
  return 0;
}
