// The block finder against zlib: where zlib's inflate says the blocks of its own streams begin,
// and whether zlib's inflate takes the header at every bit the finder offers.
#include "zstream/block_finder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "stream_shapes.h"
#include "test_data.h"

namespace kelvaro {
namespace {

// Bits [bit, bit + k) of in as deflate reads them.
unsigned BitsOf(const uint8_t* in, uint64_t bit, int k) {
  unsigned v = 0;
  for (int i = 0; i < k; ++i) v |= (in[(bit + i) / 8] >> ((bit + i) % 8) & 1u) << i;
  return v;
}

// What zlib's raw inflate, started at bit of in[0, n), makes of the block header there.
struct Header {
  bool Read;     // read whole without an error
  bool Final;    // BFINAL set
  uint64_t End;  // just past it (for a stored block, past NLEN)
};

class ZlibHeaders {
 public:
  ZlibHeaders() { EXPECT_EQ(inflateInit2(&z_, -15), Z_OK); }
  ~ZlibHeaders() { inflateEnd(&z_); }

  Header At(const uint8_t* in, size_t n, uint64_t bit) {
    EXPECT_EQ(inflateReset(&z_), Z_OK);
    const size_t byte = static_cast<size_t>(bit / 8);
    const int skip = static_cast<int>(bit % 8);
    if (byte >= n) return {};
    uint8_t out[1];
    z_.next_out = out;
    z_.avail_out = 0;
    size_t next = byte;
    if (skip != 0) {
      EXPECT_EQ(inflatePrime(&z_, 8 - skip, in[byte] >> skip), Z_OK);
      ++next;
    }
    z_.next_in = const_cast<uint8_t*>(in + next);
    z_.avail_in = static_cast<uInt>(n - next);
    // A header taken whole from the primed bits reads no byte: zlib then says Z_BUF_ERROR.
    for (;;) {
      const int r = inflate(&z_, Z_TREES);
      const uint64_t at = uint64_t(z_.next_in - in) * 8 - static_cast<unsigned>(z_.data_type & 63);
      if ((r == Z_OK || r == Z_BUF_ERROR) && (z_.data_type & 256) != 0)
        return {true, (z_.data_type & 64) != 0, at};
      if (r != Z_OK || z_.avail_in == 0) return {};
    }
  }

  // zlib reads a whole non-final block header at bit; for a stored block, the finder's own
  // demands hold too: zero padding and the LEN bytes within the input.
  bool TakesAt(const uint8_t* in, size_t n, uint64_t bit) {
    const Header h = At(in, n, bit);
    if (!h.Read || h.Final) return false;
    if (BitsOf(in, bit + 1, 2) != 0) return true;
    const size_t len_at = static_cast<size_t>(h.End / 8) - 4;
    for (uint64_t b = bit + 3; b < uint64_t{len_at} * 8; ++b)
      if (BitsOf(in, b, 1) != 0) return false;
    const size_t len = in[len_at] | size_t{in[len_at + 1]} << 8;
    return len_at + 4 + len <= n;
  }

 private:
  z_stream z_{};
};

struct Block {
  uint64_t Start;      // the header's first bit
  uint64_t HeaderEnd;  // just past the header (for a stored block, past NLEN)
  bool Final;
  bool Stored;
};

// The blocks of a zlib stream: where zlib's inflate stops at block boundaries, and what it makes
// of the header at each.
std::vector<Block> ZlibBlocks(const std::vector<uint8_t>& stream, size_t data_length) {
  const std::vector<uint64_t> starts = test::BlockStarts(stream, data_length);
  ZlibHeaders headers;
  std::vector<Block> blocks;
  for (uint64_t at : starts) {
    const Header h = headers.At(stream.data(), stream.size(), at);
    EXPECT_TRUE(h.Read) << at;
    blocks.push_back({at, h.End, h.Final, BitsOf(stream.data(), at + 1, 2) == 0});
  }
  return blocks;
}

// The byte where the LEN of a stored block whose header starts at bit lies.
uint64_t StoredLenByte(uint64_t bit) { return (bit + 3 + 7) / 8; }

struct Kind {
  const char* name;
  std::vector<uint8_t> data;
};

std::vector<Kind> Kinds() {
  constexpr size_t n = 192 << 10;
  auto mixed = test::AsBytes(test::WordText(n / 2, 3));
  const auto noise = test::AsBytes(test::RandomBytes(n / 4, 4));
  mixed.insert(mixed.begin() + n / 4, noise.begin(), noise.end());
  return {
      {"text", test::AsBytes(test::WordText(n, 1))},
      {"prose", test::AsBytes(test::ZipfWords(n, 2))},
      {"binary", test::AsBytes(test::Binary(n))},
      {"matches", test::MatchData(n, 2)},
      {"text with noise inside", mixed},
      {"noise", test::AsBytes(test::RandomBytes(n, 5))},
  };
}

// From bits all over each of zlib's streams, the finder gives the first non-final block that
// zlib reads at or after that bit: never a later one, and an earlier candidate only rarely (and
// then one zlib takes: chance makes such headers, and the restore proves every start anyway). A
// stored block's header found in the zero bits before its start counts as that block: it reads the
// same LEN.
TEST(BlockFinder, FindsTheNextBlockOfZlibsStreamsFromAnyBit) {
  const BlockFinder finder;
  ZlibHeaders zlib;
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE};
  size_t queries = 0, scanned = 0;
  std::set<std::tuple<const Kind*, int, int, uint64_t>> false_starts;
  for (const Kind& kind : Kinds()) {
    for (int level = 1; level <= 9; ++level) {
      for (int strategy : strategies) {
        SCOPED_TRACE(std::string(kind.name) + " level " + std::to_string(level) + " strategy " +
                     std::to_string(strategy));
        const auto stream =
            test::OneStream(std::string(kind.data.begin(), kind.data.end()), level, strategy)
                .Stream;
        const auto blocks = ZlibBlocks(stream, kind.data.size());
        ASSERT_FALSE(blocks.empty());
        const uint64_t bits = uint64_t{stream.size()} * 8;
        scanned += stream.size();
        for (uint64_t from = 3; from < bits; from += 499 * 8 + 5) {
          ++queries;
          const uint64_t found = finder.Find(stream.data(), stream.size(), from, bits);
          const auto next = std::find_if(blocks.begin(), blocks.end(), [&](const Block& b) {
            return !b.Final && b.Start >= from;
          });
          const uint64_t expected = next == blocks.end() ? NoBlockStart : next->Start;
          if (found == expected) continue;
          const bool same_stored = std::any_of(blocks.begin(), blocks.end(), [&](const Block& b) {
            return b.Stored && !b.Final && found != NoBlockStart &&
                   StoredLenByte(found) == b.HeaderEnd / 8 - 4;
          });
          ASSERT_TRUE(found < expected || same_stored)
              << "missed the block at " << expected << " from " << from << ", found " << found;
          ASSERT_TRUE(zlib.TakesAt(stream.data(), stream.size(), found)) << found;
          if (!same_stored) false_starts.insert({&kind, level, strategy, found});
        }
      }
    }
  }
  // Chance alone makes a stored header (LEN and NLEN agreeing, zero bits before) about once in
  // 512 KiB of compressed bytes; a finder that let dynamic headers through unchecked would offer
  // thousands.
  EXPECT_LE(false_starts.size() * (size_t{256} << 10), scanned)
      << false_starts.size() << " false starts in " << scanned << " bytes, " << queries
      << " queries";
}

// Streams of fixed codes only, whose headers say next to nothing: from bits all over them, the
// finder gives a block that zlib's inflate starts there (found after the end of the block before,
// once its walk of fixed codes is in step), never one past the second after the walk is in step,
// and nine times in ten the first; any other header it offers is one zlib takes. In noise, where
// one bit in eight starts a fixed header, it offers none.
TEST(BlockFinder, FindsTheBlocksAfterFixedBlocksAndNoneInNoise) {
  const BlockFinder finder;
  ZlibHeaders zlib;
  size_t found_next = 0, queries = 0;
  for (const Kind& kind : Kinds()) {
    if (std::string(kind.name) == "noise") continue;
    for (int level : {1, 6, 9}) {
      SCOPED_TRACE(std::string(kind.name) + " level " + std::to_string(level));
      const auto stream =
          test::OneStream(std::string(kind.data.begin(), kind.data.end()), level, Z_FIXED).Stream;
      const auto blocks = ZlibBlocks(stream, kind.data.size());
      const uint64_t bits = uint64_t{stream.size()} * 8;
      for (uint64_t from = 3; from < bits; from += 1999 * 8 + 5) {
        const uint64_t found = finder.Find(stream.data(), stream.size(), from, bits);
        const bool fixed = found != NoBlockStart && BitsOf(stream.data(), found + 1, 2) == 1;
        // The first block the walk can see: its end of block lies past the walk's first steps.
        const auto after_step = std::find_if(blocks.begin(), blocks.end(), [&](const Block& b) {
          return b.Start >= from + BlockFinder::SyncBits + 7;
        });
        const bool seen = after_step != blocks.end() && !after_step->Final &&
                          after_step->HeaderEnd + BlockFinder::FixedProofBits < bits;
        if (seen) ++queries;
        // A stored header found in the zero bits before its block counts as that block.
        const bool next =
            found != NoBlockStart && seen &&
            (found == after_step->Start ||
             (after_step->Stored && StoredLenByte(found) == after_step->HeaderEnd / 8 - 4));
        if (next) ++found_next;
        if (!fixed) {
          if (found != NoBlockStart) {
            ASSERT_TRUE(zlib.TakesAt(stream.data(), stream.size(), found));
          }
          continue;
        }
        const auto is_start = std::find_if(blocks.begin(), blocks.end(),
                                           [&](const Block& b) { return b.Start == found; });
        ASSERT_NE(is_start, blocks.end()) << "no block starts at " << found << ", from " << from;
        ASSERT_GE(found, from);
        if (after_step != blocks.end() && after_step + 1 != blocks.end()) {
          ASSERT_LE(found, (after_step + 1)->Start) << "from " << from;
        }
      }
    }
  }
  EXPECT_GE(found_next * 10, queries * 9) << found_next << " of " << queries;
  const auto noise = test::AsBytes(test::RandomBytes(size_t{2} << 20, 9));
  const uint64_t bits = uint64_t{noise.size()} * 8;
  for (uint64_t b = finder.Find(noise.data(), noise.size(), 0, bits); b != NoBlockStart;
       b = finder.Find(noise.data(), noise.size(), b + 1, bits))
    ASSERT_NE(BitsOf(noise.data(), b + 1, 2), 1u) << "a fixed block offered in noise at " << b;
}

}  // namespace
}  // namespace kelvaro
