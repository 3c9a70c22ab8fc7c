// The SEAL 3.0 keystream: key-dependent tables, 4096-byte blocks per 32-bit index, and the XOR of
// a buffer with the stream at any offset. The stream's byte x is byte x mod 4096 of the block for
// index BaseIndex + x / 4096 (mod 2^32), each output word stored least significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro {

constexpr uint32_t SealBlockBytes = 4096;

// Fixed-size record in the caller's storage; no pointers, so it can be copied or moved freely.
struct SealContext {
  uint32_t R[16];
  uint32_t S[256];
  uint32_t T[512];
  uint32_t BaseIndex;
  uint32_t BlockIndex;
  uint32_t Position;
  uint32_t Block[1024];
};

static_assert(offsetof(SealContext, R) == 0);
static_assert(offsetof(SealContext, S) == 16 * 4);
static_assert(offsetof(SealContext, T) == (16 + 256) * 4);
static_assert(offsetof(SealContext, BaseIndex) == (16 + 256 + 512) * 4);
static_assert(offsetof(SealContext, BlockIndex) == (16 + 256 + 512 + 1) * 4);
static_assert(offsetof(SealContext, Position) == (16 + 256 + 512 + 2) * 4);
static_assert(offsetof(SealContext, Block) == (16 + 256 + 512 + 3) * 4);
static_assert(sizeof(SealContext) == (16 + 256 + 512 + 3 + 1024) * 4);

// Fills the whole context from the five key words and the nonce: the tables R, S, T, both indexes
// set to nonce, Position 0 and Block holding the keystream for nonce. Any prior contents are
// irrelevant; the key is only read.
void SealInit(SealContext& context, const uint32_t key[5], uint32_t nonce);

// Sets Block to the keystream block for BlockIndex. Reads only the tables and BlockIndex.
void SealGenerateBlock(SealContext& context);

// Position = offset mod 4096; regenerates Block only if the offset lies in another index.
void SealSeek(SealContext& context, uint32_t offset);

// Moves to the next index (wrapping after 2^32 - 1), Position 0, and always generates.
void SealNextBlock(SealContext& context);

// XORs count bytes of data in place with the keystream from stream offset `offset`. Calls at
// consecutive offsets join without a seam; a second identical call restores the data.
void SealXor(SealContext& context, uint8_t* data, uint32_t count, uint32_t offset);

// Clears every word of the context (a clear the compiler cannot drop); returns 0.
int SealWipe(SealContext& context);

}  // namespace kelvaro
