/*
 * Boils a run of system readings down to one 32-bit nonce. MakeNonce starts from a zeroed pool,
 * PoolGather feeds it byte by byte through AddByte, and the hash core then folds in both halves of
 * the pool. The order and widths of the readings decide which pool position each byte lands on.
 */
#include "keys/entropy.h"

#include <cstring>

#include "common/byte_order.h"
#include "keys/sha1.h"

namespace kelvaro {
namespace {

void AddByte(uint8_t b, EntropyPool& pool) {
  // The wrap waits for the next byte, so Index may rest at 128. Of 154 gathered bytes, the last 26
  // are added onto positions 0 to 25.
  if (pool.Index >= 128) PoolReset(pool);
  pool.Bytes[pool.Index] = static_cast<uint8_t>(pool.Bytes[pool.Index] + b);
  ++pool.Index;
}

// A value that changes between reads gives bytes of different readings, as it always has.
void AddScalar(uint32_t (*read)(), int bytes, EntropyPool& pool) {
  for (int k = bytes - 1; k >= 0; --k) AddByte(static_cast<uint8_t>(read() >> (8 * k)), pool);
}

void AddBigEndian(uint32_t v, EntropyPool& pool) {
  uint8_t b[4];
  Store32Be(b, v);
  PoolAddBytes(b, 4, pool);
}

}  // namespace

void PoolReset(EntropyPool& pool) { pool.Index = 0; }

void PoolAddBytes(const uint8_t* bytes, uint32_t count, EntropyPool& pool) {
  for (uint32_t k = 0; k < count; ++k) AddByte(bytes[k], pool);
}

void PoolGather(EntropyPool& pool, const EntropyReadings& r) {
  for (int s = 0; s < 11; ++s) AddScalar(r.Scalar[s], s == 6 ? 2 : 4, pool);

  uint8_t record[32];
  uint32_t xy[2] = {};
  r.CursorPosition(xy);
  Store32Le(record, xy[0]);
  Store32Le(record + 4, xy[1]);
  PoolAddBytes(record, 8, pool);

  uint32_t memory[8] = {};
  r.MemoryStatus(memory);
  memory[0] = 32;  // the record's length field, whatever the reading left there
  for (int k = 0; k < 8; ++k) Store32Le(record + 4 * k, memory[k]);
  PoolAddBytes(record, 32, pool);

  uint64_t times[4] = {};
  r.ThreadTimes(times);
  for (int k = 0; k < 4; ++k) Store64Le(record + 8 * k, times[k]);
  PoolAddBytes(record, 32, pool);
  // Cleared so that a value ProcessTimes leaves unset enters as zero, not as a thread time.
  std::memset(times, 0, sizeof times);
  r.ProcessTimes(times);
  for (int k = 0; k < 4; ++k) Store64Le(record + 8 * k, times[k]);
  PoolAddBytes(record, 32, pool);

  uint32_t minimum = 0, maximum = 0;
  r.WorkingSetSizes(&minimum, &maximum);
  AddBigEndian(minimum, pool);
  AddBigEndian(maximum, pool);
}

uint32_t MakeNonce(const EntropyReadings& readings) {
  EntropyPool pool{};
  PoolGather(pool, readings);
  uint32_t state[5] = {};
  Sha1Compress(state, pool.Bytes);
  // Continues from the state the first half left, so word 0 depends on both halves.
  Sha1Compress(state, pool.Bytes + 64);
  return state[0];
}

}  // namespace kelvaro
