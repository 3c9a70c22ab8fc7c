// The nonce pool: the add rule (sum modulo 256, wrap without clearing) and where each of the 154
// bytes of readings lands, checked with fixed readings against the layout written out by hand;
// then the real readings, which must give a fresh nonce call after call.
#include "keys/entropy.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace kelvaro {
namespace {

TEST(EntropyPool, AddRuleSumsAndWraps) {
  EntropyPool pool{};
  const std::vector<uint8_t> ones(129, 1);
  PoolAddBytes(ones.data(), 129, pool);
  EXPECT_EQ(pool.Bytes[0], 2);
  for (int k = 1; k < 128; ++k) ASSERT_EQ(pool.Bytes[k], 1) << k;
  EXPECT_EQ(pool.Index, 1u);

  EntropyPool sum{};
  const uint8_t f0 = 0xF0, x20 = 0x20;
  PoolAddBytes(&f0, 1, sum);
  PoolReset(sum);
  PoolAddBytes(&x20, 1, sum);
  EXPECT_EQ(sum.Bytes[0], 0x10);
  PoolAddBytes(nullptr, 0, sum);
  EXPECT_EQ(sum.Index, 1u);
}

// Fixed readings: source s gives bytes of value s + 1, except the tick count, which changes
// between its reads.
uint32_t tick_calls = 0;
template <uint32_t S>
uint32_t Fixed() {
  return 0x01010101u * (S + 1);
}
uint32_t Ticking() { return 0x10203040u + 0x01010101u * tick_calls++; }
void Cursor(uint32_t xy[2]) {
  xy[0] = 0x04030201;
  xy[1] = 0x08070605;
}
void Memory(uint32_t f[8]) {
  f[0] = 0xDEADBEEF;  // the record length is always 32, whatever the reading says
  for (uint32_t k = 1; k < 8; ++k) f[k] = 0x40 + k;
}
void ThreadTimes(uint64_t t[4]) {
  for (uint64_t k = 0; k < 4; ++k) t[k] = 0x50 + k;
}
void ProcessTimes(uint64_t t[4]) {
  for (uint64_t k = 0; k < 4; ++k) t[k] = 0x0807060504030201ull + k * 0x1010101010101010ull;
}
void WorkingSet(uint32_t* mn, uint32_t* mx) {
  *mn = 0xA1A2A3A4;
  *mx = 0xB1B2B3B4;
}

const EntropyReadings FixedReadings = {{Fixed<0>, Fixed<1>, Fixed<2>, Fixed<3>, Ticking, Fixed<5>,
                                        Fixed<6>, Fixed<7>, Fixed<8>, Fixed<9>, Fixed<10>},
                                       Cursor,
                                       Memory,
                                       ThreadTimes,
                                       ProcessTimes,
                                       WorkingSet};

// The 154-byte sequence for the readings above, written out from the documented layout.
std::vector<uint8_t> ExpectedSequence() {
  std::vector<uint8_t> s;
  for (uint8_t v : {1, 2, 3, 4}) s.insert(s.end(), 4, v);     // sources 1-4
  for (uint8_t v : {0x10, 0x21, 0x32, 0x43}) s.push_back(v);  // tick count, read four times
  s.insert(s.end(), 4, 6);
  s.insert(s.end(), 2, 7);  // input state: two bytes
  for (uint8_t v : {8, 9, 10, 11}) s.insert(s.end(), 4, v);
  for (uint8_t v = 1; v <= 8; ++v) s.push_back(v);  // cursor x, y little-endian
  s.insert(s.end(), {0x20, 0, 0, 0});               // memory record length
  for (uint8_t k = 1; k < 8; ++k) s.insert(s.end(), {uint8_t(0x40 + k), 0, 0, 0});
  for (uint8_t k = 0; k < 4; ++k) s.insert(s.end(), {uint8_t(0x50 + k), 0, 0, 0, 0, 0, 0, 0});
  for (uint8_t k = 0; k < 4; ++k)
    for (uint8_t b = 1; b <= 8; ++b) s.push_back(uint8_t(b + 0x10 * k));
  s.insert(s.end(), {0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3, 0xB4});  // most significant first
  return s;
}

TEST(PoolGather, ReadingsLandWhereTheLayoutSays) {
  const std::vector<uint8_t> seq = ExpectedSequence();
  ASSERT_EQ(seq.size(), 154u);
  uint8_t expected[128] = {};
  for (size_t k = 0; k < seq.size(); ++k) expected[k % 128] = uint8_t(expected[k % 128] + seq[k]);

  tick_calls = 0;
  EntropyPool pool{};
  PoolGather(pool, FixedReadings);
  for (int k = 0; k < 128; ++k) ASSERT_EQ(pool.Bytes[k], expected[k]) << "position " << k;
  EXPECT_EQ(pool.Bytes[50], 0x20);
  EXPECT_EQ(pool.Index, 26u);
  EXPECT_EQ(tick_calls, 4u);
}

TEST(MakeNonce, DependsOnlyOnTheReadings) {
  tick_calls = 0;
  const uint32_t first = MakeNonce(FixedReadings);
  tick_calls = 0;
  EXPECT_EQ(MakeNonce(FixedReadings), first);
  tick_calls = 1;  // one reading differs
  EXPECT_NE(MakeNonce(FixedReadings), first);
}

TEST(MakeNonce, SystemReadingsGiveFreshNonces) {
  std::set<uint32_t> seen;
  for (int k = 0; k < 300; ++k) seen.insert(MakeNonce());
  EXPECT_EQ(seen.size(), 300u);
}

}  // namespace
}  // namespace kelvaro
