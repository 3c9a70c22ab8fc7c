#include "cipher/seal.h"

#include <cstring>

#include "cipher/seal_avx2.h"
#include "common/byte_order.h"
#include "common/wipe.h"
#include "keys/sha1.h"

namespace kelvaro {
namespace {

// SEAL's table function: word i mod 5 of the SHA-1 compression of (i div 5, 0, ..., 0) under the
// key. One cached compression serves five consecutive indexes.
struct SealGammaState {
  uint32_t WorkingKey[5];
  uint32_t Output[5];
  uint32_t CacheTag;
  uint8_t Message[64];
};

uint32_t SealGamma(SealGammaState& g, uint32_t i) {
  const uint32_t j = i / 5;
  if (j != g.CacheTag) {
    std::memcpy(g.Output, g.WorkingKey, sizeof g.Output);
    Store32Le(g.Message, j);
    Sha1Compress(g.Output, g.Message);
    g.CacheTag = j;
  }
  return g.Output[i % 5];
}

// T is looked up by byte offset (a multiple of 4 from 0 to 2044), as SEAL writes it.
inline uint32_t Tb(const uint32_t* T, uint32_t p) {
  return *reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(T) + p);
}

// clang-format off
// The lines of one mixing pass; P is a byte offset into T.
#define SEAL_MIX(A, B, C, D, P)                          \
  P = A & 0x7FC; B += Tb(T, P); A = Rotr<9>(A);          \
  P = B & 0x7FC; C += Tb(T, P); B = Rotr<9>(B);          \
  P = C & 0x7FC; D += Tb(T, P); C = Rotr<9>(C);          \
  P = D & 0x7FC; A += Tb(T, P); D = Rotr<9>(D)
// clang-format on

// The four quarters of a block, each in its own lane. The lanes are independent, so running them
// side by side round by round lets their long dependency chains overlap in the processor; this
// about doubles the speed over one quarter after another.
struct Lanes {
  uint32_t A[4], B[4], C[4], D[4], N1[4], N2[4], N3[4], N4[4];
};

// Output round i of every lane, with (n1, n2) the pair of captured words for i's parity.
template <bool Odd>
__attribute__((always_inline)) inline void OutputRound(const uint32_t* T, const uint32_t* S,
                                                       Lanes& q, int i, uint8_t* out) {
  const uint32_t s0 = S[4 * i], s1 = S[4 * i + 1], s2 = S[4 * i + 2], s3 = S[4 * i + 3];
#pragma GCC unroll 4
  for (int l = 0; l < 4; ++l) {
    uint32_t A = q.A[l], B = q.B[l], C = q.C[l], D = q.D[l], P, Q;
    // clang-format off
    P = A & 0x7FC;       B += Tb(T, P); A = Rotr<9>(A); B ^= A;
    Q = B & 0x7FC;       C ^= Tb(T, Q); B = Rotr<9>(B); C += B;
    P = (P + C) & 0x7FC; D += Tb(T, P); C = Rotr<9>(C); D ^= C;
    Q = (Q + D) & 0x7FC; A ^= Tb(T, Q); D = Rotr<9>(D); A += D;
    P = (P + A) & 0x7FC; B ^= Tb(T, P); A = Rotr<9>(A);
    Q = (Q + B) & 0x7FC; C += Tb(T, Q); B = Rotr<9>(B);
    P = (P + C) & 0x7FC; D ^= Tb(T, P); C = Rotr<9>(C);
    Q = (Q + D) & 0x7FC; A += Tb(T, Q); D = Rotr<9>(D);
    // clang-format on
    uint8_t* o = out + 1024 * l + 16 * i;
    Store32Le(o + 0, B + s0);
    Store32Le(o + 4, C ^ s1);
    Store32Le(o + 8, D + s2);
    Store32Le(o + 12, A ^ s3);
    // The published description counts rounds from 1, so its odd rounds are the even i here.
    const uint32_t n1 = Odd ? q.N3[l] : q.N1[l], n2 = Odd ? q.N4[l] : q.N2[l];
    q.A[l] = A + n1;
    q.B[l] = B + n2;
    q.C[l] = C ^ n1;
    q.D[l] = D ^ n2;
  }
}

// XOR of n bytes; word-wide so the compiler can vectorise it.
inline void XorBytes(uint8_t* data, const uint8_t* key, size_t n) {
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t d, s;
    std::memcpy(&d, data + k, 8);
    std::memcpy(&s, key + k, 8);
    d ^= s;
    std::memcpy(data + k, &d, 8);
  }
  for (; k < n; ++k) data[k] ^= key[k];
}

inline uint8_t* BlockBytes(SealContext& c) { return reinterpret_cast<uint8_t*>(c.Block); }

}  // namespace

void SealInit(SealContext& context, const uint32_t key[5], uint32_t nonce) {
  std::memset(&context, 0, sizeof context);

  SealGammaState g;
  std::memcpy(g.WorkingKey, key, sizeof g.WorkingKey);
  std::memset(g.Output, 0, sizeof g.Output);
  std::memset(g.Message, 0, sizeof g.Message);
  g.CacheTag = 0xFFFFFFFF;

  for (uint32_t i = 0; i < 512; ++i) context.T[i] = SealGamma(g, i);
  for (uint32_t j = 0; j < 256; ++j) context.S[j] = SealGamma(g, 0x1000 + j);
  for (uint32_t k = 0; k < 16; ++k) context.R[k] = SealGamma(g, 0x2000 + k);
  SecureWipe(&g, sizeof g);

  context.BaseIndex = nonce;
  context.BlockIndex = nonce;
  context.Position = 0;
  SealGenerateBlock(context);
}

void SealGenerateBlock(SealContext& context) {
  const uint32_t n = context.BlockIndex;
  const uint32_t* T = context.T;
  const uint32_t* R = context.R;
  uint8_t* out = BlockBytes(context);

  Lanes q;
  for (int l = 0; l < 4; ++l) {
    uint32_t A = n ^ R[4 * l], B = Rotr<8>(n) ^ R[4 * l + 1], C = Rotr<16>(n) ^ R[4 * l + 2],
             D = Rotr<24>(n) ^ R[4 * l + 3], P;
    SEAL_MIX(A, B, C, D, P);
    SEAL_MIX(A, B, C, D, P);
    q.N1[l] = D;
    q.N2[l] = B;
    q.N3[l] = A;
    q.N4[l] = C;
    SEAL_MIX(A, B, C, D, P);
    q.A[l] = A;
    q.B[l] = B;
    q.C[l] = C;
    q.D[l] = D;
  }
  for (int i = 0; i < 64; i += 2) {
    OutputRound<false>(T, context.S, q, i, out);
    OutputRound<true>(T, context.S, q, i + 1, out);
  }
}

void SealSeek(SealContext& context, uint32_t offset) {
  context.Position = offset & 0xFFF;
  const uint32_t target = context.BaseIndex + (offset >> 12);
  if (target != context.BlockIndex) {
    context.BlockIndex = target;
    SealGenerateBlock(context);
  }
}

void SealNextBlock(SealContext& context) {
  context.BlockIndex += 1;
  context.Position = 0;
  SealGenerateBlock(context);
}

void SealXor(SealContext& context, uint8_t* data, uint32_t count, uint32_t offset) {
  SealSeek(context, offset);
  uint32_t room = SealBlockBytes - context.Position;
  constexpr uint32_t RunBytes = SealAvx2Blocks * SealBlockBytes;
  if (count > room + RunBytes && SealAvx2Available()) {
    // Long runs take their blocks several at a time from the vector generator; the context is
    // brought back to its usual state (Block for BlockIndex) by the loop below.
    XorBytes(data, BlockBytes(context) + context.Position, room);
    data += room;
    count -= room;
    alignas(32) uint8_t run[RunBytes];
    while (count > RunBytes) {
      SealGenerateBlocksAvx2(context, context.BlockIndex + 1, run);
      XorBytes(data, run, sizeof run);
      data += sizeof run;
      count -= sizeof run;
      context.BlockIndex += SealAvx2Blocks;
    }
    SecureWipe(run, sizeof run);
    SealNextBlock(context);
    room = SealBlockBytes;
  }
  while (count >= room) {
    XorBytes(data, BlockBytes(context) + context.Position, room);
    data += room;
    count -= room;
    // Runs also when count has just reached 0: data ending on a block boundary leaves the next
    // block ready.
    SealNextBlock(context);
    room = SealBlockBytes;
  }
  XorBytes(data, BlockBytes(context) + context.Position, count);
}

int SealWipe(SealContext& context) {
  SecureWipe(&context, sizeof context);
  return 0;
}

}  // namespace kelvaro
