// The keystream must be SEAL 3.0 exactly (files interchange with every other implementation), and
// SealXor must address it by stream offset so that pieces at any offset join to the whole stream.
// The published SEAL 3.0 output anchors the first; the block definition anchors the second.
#include "cipher/seal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vectors.h"

namespace kelvaro {
namespace {

const uint32_t TestKey[5] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210, 0x0f1e2d3c};

// Works on a copy, so base keeps its own block and indexes. Only BlockIndex is changed before
// generating; the tables come from base and must already be set up by SealInit.
std::vector<uint8_t> BlockOf(const SealContext& base, uint32_t index) {
  SealContext c = base;
  c.BlockIndex = index;
  SealGenerateBlock(c);
  const auto* p = reinterpret_cast<const uint8_t*>(c.Block);
  return std::vector<uint8_t>(p, p + SealBlockBytes);
}

// Keystream bytes [offset, offset + count) assembled block by block from their indexes.
std::vector<uint8_t> Stream(const SealContext& base, uint64_t offset, uint64_t count) {
  std::vector<uint8_t> out;
  for (uint64_t x = offset; x < offset + count; ++x) {
    // Each pass copies up to the next block boundary or the end, and x += n - 1 with the loop's
    // ++x lands exactly there. For offset 4095 and count 2 it takes one byte from block 0 and then
    // one from block 1. The 32-bit index sum may wrap, as the cipher's own does.
    if (out.empty() || x % SealBlockBytes == 0) {
      const auto block = BlockOf(base, base.BaseIndex + static_cast<uint32_t>(x / SealBlockBytes));
      const uint64_t from = x % SealBlockBytes;
      const uint64_t n = std::min<uint64_t>(SealBlockBytes - from, offset + count - x);
      out.insert(out.end(), block.begin() + from, block.begin() + from + n);
      x += n - 1;
    }
  }
  return out;
}

TEST(SealInit, BlockIsThePublishedSeal3Output) {
  std::vector<uint32_t> key, index, output;
  for (const auto& e : test::ReadVectorFile("seal3-paper.txt")) {
    if (e.name == "key") key = e.words;
    if (e.name == "index") index = e.words;
    if (e.name == "output") output = e.words;
  }
  ASSERT_EQ(key.size(), 5u);
  ASSERT_EQ(output.size(), 1024u);

  SealContext c;
  // SealInit gets a pointer to the caller's key, so a copy is kept to show that the key is not
  // changed.
  const std::vector<uint32_t> key_before = key;
  SealInit(c, key.data(), index[0]);
  EXPECT_EQ(key, key_before);
  const auto* bytes = reinterpret_cast<const uint8_t*>(c.Block);
  for (size_t w = 0; w < 1024; ++w) {
    // The output words are stored little-endian whatever the host's byte order, so they are
    // rebuilt from bytes. The top byte is widened first, because shifting it as an int could reach
    // the sign bit.
    const uint32_t stored = bytes[4 * w] | bytes[4 * w + 1] << 8 | bytes[4 * w + 2] << 16 |
                            uint32_t{bytes[4 * w + 3]} << 24;
    ASSERT_EQ(stored, output[w]) << "word " << w;
  }
  // SealInit already leaves the first block generated, so the context is ready at stream offset 0.
  EXPECT_EQ(c.BaseIndex, index[0]);
  EXPECT_EQ(c.BlockIndex, index[0]);
  EXPECT_EQ(c.Position, 0u);
}

TEST(SealInit, TablesDependOnTheKeyOnly) {
  for (uint32_t nonce : {0u, 1u, 0x7fffffffu, 0xffffffffu}) {
    SealContext zeroed, dirty;
    std::memset(&zeroed, 0, sizeof zeroed);
    // The filler stands for a reused context: a table entry that was left unset or built on old
    // contents would differ from the zeroed one.
    std::memset(&dirty, 0xA5, sizeof dirty);
    SealInit(zeroed, TestKey, 12345);
    SealInit(dirty, TestKey, nonce);
    EXPECT_EQ(std::memcmp(zeroed.R, dirty.R, sizeof zeroed.R), 0);
    EXPECT_EQ(std::memcmp(zeroed.S, dirty.S, sizeof zeroed.S), 0);
    EXPECT_EQ(std::memcmp(zeroed.T, dirty.T, sizeof zeroed.T), 0);
    EXPECT_EQ(dirty.BaseIndex, nonce);
    EXPECT_EQ(dirty.BlockIndex, nonce);
    EXPECT_EQ(dirty.Position, 0u);
    // The nonce only chooses where the stream starts. The block of a given index is the same
    // whichever nonce the context was set up with.
    EXPECT_EQ(BlockOf(zeroed, nonce), BlockOf(dirty, nonce));
  }
}

// Each row XORs zeros in two consecutive pieces; both together must be the stream itself, and the
// context must end where the last piece leaves it.
struct Split {
  uint32_t offset, first, second;
};

TEST(SealXor, PiecesJoinToTheStreamAtAnyOffset) {
  const Split rows[] = {
      {0, 0, 0},
      {0, 1, 0},
      {0, 4095, 1},
      {0, 4096, 0},
      {0, 4096, 1},
      {0, 4097, 8691},
      {1, 4095, 4097},
      {4095, 1, 1},
      {4096, 0, 4096},
      {4096, 4096, 4096},
      {4100, 2 * 4096 + 500, 7},
      {3 * 4096 - 1, 2, 4096 + 3},
      {40000, 123, 9000},
      {4097, 0, 0},
      // Long pieces, which take the several-blocks-at-once path where the processor has it.
      {0, 100000, 0},
      {5, 70000, 33333},
      {3 * 4096 + 1, 1, 2 * 65536 + 17},
      {0, 6 * 4096, 1},
      {0, 7 * 4096, 0},
      {4095, 6 * 4096 + 2, 6 * 4096 - 1},
  };
  // The second nonce is the last index, so any row that goes beyond its first block also wraps to
  // index 0.
  for (uint32_t nonce : {0x13579bdfu, 0xffffffffu}) {
    SealContext c;
    SealInit(c, TestKey, nonce);
    // The reference is copied before any SealXor call, while c goes through the rows without a new
    // SealInit. Each row therefore has to seek from wherever the last one ended, also backwards,
    // as from the row at 40000 to the one at 4097.
    const SealContext fresh = c;
    for (const Split& r : rows) {
      SCOPED_TRACE(testing::Message() << "nonce " << nonce << " offset " << r.offset << " pieces "
                                      << r.first << "+" << r.second);
      std::vector<uint8_t> data(r.first + r.second, 0);
      SealXor(c, data.data(), r.first, r.offset);
      SealXor(c, data.data() + r.first, r.second, r.offset + r.first);
      EXPECT_EQ(data, Stream(fresh, r.offset, r.first + r.second));

      const uint32_t last = r.offset + r.first, count = r.second;
      // Worked for offset 0 with pieces 4097 and 8691: the end is 12788, and 12788 / 4096 = 3, so
      // the index is nonce + 3.
      EXPECT_EQ(c.BlockIndex, nonce + (last + count) / SealBlockBytes);
      // Position is where the last piece began within its block, if the piece did not reach the
      // block's end, and otherwise 0. It is not where the piece stopped: offset 4100 with pieces
      // 8692 and 7 begins the last at 12792, so Position is 504, not 511.
      EXPECT_EQ(c.Position, (last & 0xFFF) + count < SealBlockBytes ? (last & 0xFFF) : 0u);
      // Generating the same index from both contexts shows that SealXor left the tables unchanged.
      EXPECT_EQ(BlockOf(fresh, c.BlockIndex), BlockOf(c, c.BlockIndex));
      const auto* held = reinterpret_cast<const uint8_t*>(c.Block);
      EXPECT_EQ(std::vector<uint8_t>(held, held + SealBlockBytes), BlockOf(fresh, c.BlockIndex))
          << "Block must hold the keystream of BlockIndex";
    }
  }
}

TEST(SealXor, WrapsFromTheLastIndexToZero) {
  SealContext high, zero;
  SealInit(high, TestKey, 0xffffffff);
  SealInit(zero, TestKey, 0);
  std::vector<uint8_t> data(2 * SealBlockBytes, 0);
  SealXor(high, data.data(), static_cast<uint32_t>(data.size()), 0);
  // The first block used index 0xffffffff, so the second must be the block of index 0, taken here
  // from a context set up with another nonce.
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + SealBlockBytes, data.end()), BlockOf(zero, 0));
}

TEST(SealXor, SecondCallRestoresAndEarlierOffsetsRegenerate) {
  SealContext c;
  SealInit(c, TestKey, 7);
  std::vector<uint8_t> original(3 * SealBlockBytes + 17);
  for (size_t k = 0; k < original.size(); ++k) original[k] = static_cast<uint8_t>(k * 31 + 5);
  auto data = original;
  const auto n = static_cast<uint32_t>(data.size());
  SealXor(c, data.data(), n, 0);
  // Without this check a SealXor that did nothing would pass the comparison at the end.
  EXPECT_NE(data, original);
  EXPECT_EQ(c.BlockIndex, 10u);   // the call ended in a later block
  SealXor(c, data.data(), n, 0);  // must go back to the block of offset 0
  EXPECT_EQ(data, original);
}

TEST(SealXor, CountZeroOnlySeeks) {
  SealContext c;
  SealInit(c, TestKey, 100);
  std::vector<uint8_t> data(8, 0x5a);
  // The offset 12297 is 3 blocks and 9 bytes, which gives index 100 + 3 and position 9. The data
  // pointer is valid, but nothing may be written through it.
  SealXor(c, data.data(), 0, 3 * SealBlockBytes + 9);
  EXPECT_EQ(data, std::vector<uint8_t>(8, 0x5a));
  EXPECT_EQ(c.BlockIndex, 103u);
  EXPECT_EQ(c.Position, 9u);
}

TEST(SealWipe, LeavesEveryWordZero) {
  SealContext c;
  SealInit(c, TestKey, 42);
  EXPECT_EQ(SealWipe(c), 0);
  // The whole structure is read as words, so the tables, the block and the counters are all
  // covered, and so is a field added later.
  const auto* w = reinterpret_cast<const uint32_t*>(&c);
  for (size_t k = 0; k < sizeof c / 4; ++k) ASSERT_EQ(w[k], 0u) << "word " << k;
}

}  // namespace
}  // namespace kelvaro
