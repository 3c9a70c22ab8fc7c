// The nonce of a new container: 154 bytes of volatile system readings summed into a 128-byte pool,
// then two chained SHA-1 compressions from a zero state; word 0 is the nonce. The nonce is not
// secret, only fresh.
#pragma once

#include <cstdint>

namespace kelvaro {

struct EntropyPool {
  uint8_t Bytes[128];
  uint32_t Index;  // where the next byte lands, 0 to 128
};

// The readings, in the order they enter the pool. Scalar sources are read afresh for every byte
// they give; records are filled by one call each.
struct EntropyReadings {
  uint32_t (*Scalar[11])();  // sources 1-11: two clipboard-style values, pid, tid, ticks, ...
  void (*CursorPosition)(uint32_t xy[2]);
  void (*MemoryStatus)(uint32_t fields[8]);  // fields[1-7]; [0] is the length, 32
  void (*ThreadTimes)(uint64_t times[4]);    // creation, exit, kernel, user; 100 ns units
  void (*ProcessTimes)(uint64_t times[4]);
  void (*WorkingSetSizes)(uint32_t* minimum, uint32_t* maximum);
};

// This machine's readings: the default for PoolGather and MakeNonce.
const EntropyReadings& SystemReadings();

void PoolReset(EntropyPool& pool);
// Sums each byte into the pool modulo 256 at the index, wrapping to 0 after 128 without clearing.
void PoolAddBytes(const uint8_t* bytes, uint32_t count, EntropyPool& pool);
// Adds the 154-byte sequence of readings: scalars most significant byte first (two bytes for
// source 7), records as they lie (little-endian), working-set sizes most significant first.
void PoolGather(EntropyPool& pool, const EntropyReadings& readings = SystemReadings());
uint32_t MakeNonce(const EntropyReadings& readings = SystemReadings());

}  // namespace kelvaro
