// How soon a decode of one long dynamic block, started at an arbitrary bit inside it, falls into
// step with the true decode (lands on one of its symbol boundaries): for a zlib stream whose
// first block is dynamic and longer than the bytes examined, as ISA-L's level 0 writes
// (bench/writers makes one). The measure behind a guess inside a long block. It decodes with the
// restore's own tables and bit reader.
//   kelvaro_long_block_sync STREAM.zz [BYTES] [STARTS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "zstream/deflate_blocks.h"

using namespace kelvaro::deflate_blocks;

namespace {

// One symbol from the reader, a length with its distance; false at the block's end or at a code
// that is none.
bool Step(BitReader& in, const CodeTables& t) {
  in.Refill();
  uint32_t value;
  const uint32_t e = Decode(in, t.LitLen, LitLenRootBits, &value);
  if (IsLiteral(e)) return true;
  if (KindOf(e) != Length) return false;
  return KindOf(Decode(in, t.Distance, DistanceRootBits, &value)) == Distance;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ifstream file(argv[1], std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  const uint64_t bytes =
      std::min<uint64_t>(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000000, data.size());
  const int starts = argc > 3 ? std::atoi(argv[3]) : 2000;
  const uint64_t limit = bytes * 8;
  BitReader in(data.data(), data.size());
  in.JumpToBit(16);  // past the zlib header
  in.Refill();
  in.Bits(1);
  if (in.Bits(2) != 2) return std::fprintf(stderr, "the first block is not dynamic\n"), 1;
  static CodeTables t;
  if (!ReadDynamicTables(in, t.LitLen, t.Distance)) return std::fprintf(stderr, "bad header\n"), 1;
  const uint64_t body = in.Position();
  // The true decode's symbol boundaries.
  std::vector<bool> boundary(limit + 64);
  size_t symbols = 0;
  for (uint64_t q = body; q < limit; q = in.Position(), ++symbols) {
    boundary[q] = true;
    if (!Step(in, t))
      return std::fprintf(stderr, "the block ends before %llu bytes\n",
                          static_cast<unsigned long long>(bytes)),
             1;
  }
  std::mt19937_64 random(1);
  std::uniform_int_distribution<uint64_t> at(body + 1000, limit - 100000);
  std::vector<size_t> counts;
  size_t invalid = 0;
  for (int k = 0; k < starts; ++k) {
    uint64_t q = at(random);
    size_t n = 0;
    for (in.JumpToBit(q); !boundary[q]; ++n) {
      if (!Step(in, t)) {  // a real guess would move on a bit
        ++invalid;
        in.JumpToBit(q + 1);
      }
      q = in.Position();
    }
    counts.push_back(n);
  }
  std::sort(counts.begin(), counts.end());
  std::printf("header ends at bit %llu; %zu true symbols in %llu bytes; %d starts at random bits\n",
              static_cast<unsigned long long>(body), symbols,
              static_cast<unsigned long long>(bytes), starts);
  for (int percent : {50, 90, 99, 100})
    std::printf("  %dth percentile: in step after %zu symbols\n", percent,
                counts[std::min(counts.size() - 1, counts.size() * percent / 100)]);
  std::printf("  invalid codes met on the way: %zu\n", invalid);
  return 0;
}
