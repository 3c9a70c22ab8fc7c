// The SHA-1 core must be FIPS 180-1's compression with little-endian message words: every key,
// keystream and nonce Kelvaro has ever written depends on that word order. Checked against the
// FIPS answers by feeding the standard padded blocks with each 4-byte group reversed.
#include "keys/sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "vectors.h"

namespace kelvaro {
namespace {

using Block = std::array<uint8_t, 64>;

// Standard SHA-1 padding of a short message into big-endian-ordered blocks.
std::vector<Block> PaddedBlocks(const std::string& message) {
  std::vector<uint8_t> bytes(message.begin(), message.end());
  const uint64_t bits = uint64_t{message.size()} * 8;
  bytes.push_back(0x80);
  while (bytes.size() % 64 != 56) bytes.push_back(0);
  for (int k = 7; k >= 0; --k) bytes.push_back(static_cast<uint8_t>(bits >> (8 * k)));
  std::vector<Block> blocks(bytes.size() / 64);
  for (size_t b = 0; b < blocks.size(); ++b) std::memcpy(blocks[b].data(), &bytes[64 * b], 64);
  return blocks;
}

Block ReverseGroups(Block block) {
  for (size_t k = 0; k < 64; k += 4) std::reverse(block.begin() + k, block.begin() + k + 4);
  return block;
}

struct Answer {
  std::string message;
  std::vector<uint32_t> digest;
};

std::vector<uint32_t> initial;

std::vector<Answer> Answers() {
  std::vector<Answer> answers;
  for (const auto& e : test::ReadVectorFile("sha1.txt")) {
    if (e.name == "initial") initial = e.words;
    if (e.name == "message") answers.push_back({e.value, {}});
    if (e.name == "digest") answers.back().digest = e.words;
  }
  return answers;
}

TEST(Sha1Compress, ReversedStandardBlocksGiveFipsDigests) {
  const auto answers = Answers();
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) {
    SCOPED_TRACE(a.message);
    uint32_t state[5];
    std::copy(initial.begin(), initial.end(), state);
    const auto blocks = PaddedBlocks(a.message);
    for (const auto& b : blocks) {
      const Block reversed = ReverseGroups(b);
      Block copy = reversed;
      Sha1Compress(state, copy.data());
      EXPECT_EQ(copy, reversed) << "the block must be left as it was";
    }
    EXPECT_EQ(std::vector<uint32_t>(state, state + 5), a.digest);
  }
}

TEST(Sha1Compress, UnreversedBlockGivesAnotherState) {
  const auto answers = Answers();
  uint32_t state[5];
  std::copy(initial.begin(), initial.end(), state);
  Sha1Compress(state, PaddedBlocks(answers[0].message)[0].data());
  EXPECT_NE(std::vector<uint32_t>(state, state + 5), answers[0].digest);
}

}  // namespace
}  // namespace kelvaro
