/*
 * Mixes one 64-byte block into a five-word state with the 80 steps of SHA-1. The caller supplies
 * the starting state and calls again to chain blocks; no padding or length is added here. Words
 * are loaded little-endian, whereas standard SHA-1 reads them big-endian, so results differ from a
 * library digest. Password keys and nonces both come from this function, so a change in its output
 * changes the key a password gives.
 */
#include "keys/sha1.h"

#include "common/byte_order.h"

namespace kelvaro {
namespace {

constexpr uint32_t K1 = 0x5A827999;
constexpr uint32_t K2 = 0x6ED9EBA1;
constexpr uint32_t K3 = 0x8F1BBCDC;
constexpr uint32_t K4 = 0xCA62C1D6;

// Bitwise choice: where b is 1 the result is c, elsewhere d. With b = 1 it is d ^ (c ^ d) = c.
constexpr uint32_t F1(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
constexpr uint32_t F2(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
// Bitwise majority: a result bit is 1 when at least two inputs are. Bits 1, 0, 1 give 0 | (1 & 1)
// = 1.
constexpr uint32_t F3(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }
constexpr uint32_t F4(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }

// Circular schedule: word t replaces word t-16 in a 16-word window.
inline uint32_t Next(uint32_t W[16], int t) {
  // t & 15 equals (t - 16) & 15, so w still holds word t-16 when it is read. For t = 16, slots 13,
  // 8, 2 and 0 make the new slot 0. Each call overwrites its slot, so t must rise by one from 16
  // with no step repeated or skipped.
  uint32_t& w = W[t & 15];
  w = Rotl<1>(W[(t - 3) & 15] ^ W[(t - 8) & 15] ^ W[(t - 14) & 15] ^ w);
  return w;
}

}  // namespace

// The five working variables are renamed from step to step instead of being shifted along.
#define STEP(f, k, a, b, c, d, e, w)      \
  do {                                    \
    e += Rotl<5>(a) + f(b, c, d) + w + k; \
    b = Rotl<30>(b);                      \
  } while (0)

void Sha1Compress(uint32_t state[5], const uint8_t block[64]) {
  uint32_t W[16];
  for (int t = 0; t < 16; ++t) W[t] = Load32Le(block + 4 * t);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

  // STEP updates e before rotating b because f needs the unrotated b. The sum just made in e is
  // the next step's first argument, so the list turns by one place per line and is back in its
  // first order after five.
  STEP(F1, K1, a, b, c, d, e, W[0]);
  STEP(F1, K1, e, a, b, c, d, W[1]);
  STEP(F1, K1, d, e, a, b, c, W[2]);
  STEP(F1, K1, c, d, e, a, b, W[3]);
  STEP(F1, K1, b, c, d, e, a, W[4]);
  STEP(F1, K1, a, b, c, d, e, W[5]);
  STEP(F1, K1, e, a, b, c, d, W[6]);
  STEP(F1, K1, d, e, a, b, c, W[7]);
  STEP(F1, K1, c, d, e, a, b, W[8]);
  STEP(F1, K1, b, c, d, e, a, W[9]);
  STEP(F1, K1, a, b, c, d, e, W[10]);
  STEP(F1, K1, e, a, b, c, d, W[11]);
  STEP(F1, K1, d, e, a, b, c, W[12]);
  STEP(F1, K1, c, d, e, a, b, W[13]);
  STEP(F1, K1, b, c, d, e, a, W[14]);
  STEP(F1, K1, a, b, c, d, e, W[15]);
  // The sixteen loaded words are used up, so from here each step makes its own. STEP names w once,
  // so Next runs once per step.
  STEP(F1, K1, e, a, b, c, d, Next(W, 16));
  STEP(F1, K1, d, e, a, b, c, Next(W, 17));
  STEP(F1, K1, c, d, e, a, b, Next(W, 18));
  STEP(F1, K1, b, c, d, e, a, Next(W, 19));
  STEP(F2, K2, a, b, c, d, e, Next(W, 20));
  STEP(F2, K2, e, a, b, c, d, Next(W, 21));
  STEP(F2, K2, d, e, a, b, c, Next(W, 22));
  STEP(F2, K2, c, d, e, a, b, Next(W, 23));
  STEP(F2, K2, b, c, d, e, a, Next(W, 24));
  STEP(F2, K2, a, b, c, d, e, Next(W, 25));
  STEP(F2, K2, e, a, b, c, d, Next(W, 26));
  STEP(F2, K2, d, e, a, b, c, Next(W, 27));
  STEP(F2, K2, c, d, e, a, b, Next(W, 28));
  STEP(F2, K2, b, c, d, e, a, Next(W, 29));
  STEP(F2, K2, a, b, c, d, e, Next(W, 30));
  STEP(F2, K2, e, a, b, c, d, Next(W, 31));
  STEP(F2, K2, d, e, a, b, c, Next(W, 32));
  STEP(F2, K2, c, d, e, a, b, Next(W, 33));
  STEP(F2, K2, b, c, d, e, a, Next(W, 34));
  STEP(F2, K2, a, b, c, d, e, Next(W, 35));
  STEP(F2, K2, e, a, b, c, d, Next(W, 36));
  STEP(F2, K2, d, e, a, b, c, Next(W, 37));
  STEP(F2, K2, c, d, e, a, b, Next(W, 38));
  STEP(F2, K2, b, c, d, e, a, Next(W, 39));
  STEP(F3, K3, a, b, c, d, e, Next(W, 40));
  STEP(F3, K3, e, a, b, c, d, Next(W, 41));
  STEP(F3, K3, d, e, a, b, c, Next(W, 42));
  STEP(F3, K3, c, d, e, a, b, Next(W, 43));
  STEP(F3, K3, b, c, d, e, a, Next(W, 44));
  STEP(F3, K3, a, b, c, d, e, Next(W, 45));
  STEP(F3, K3, e, a, b, c, d, Next(W, 46));
  STEP(F3, K3, d, e, a, b, c, Next(W, 47));
  STEP(F3, K3, c, d, e, a, b, Next(W, 48));
  STEP(F3, K3, b, c, d, e, a, Next(W, 49));
  STEP(F3, K3, a, b, c, d, e, Next(W, 50));
  STEP(F3, K3, e, a, b, c, d, Next(W, 51));
  STEP(F3, K3, d, e, a, b, c, Next(W, 52));
  STEP(F3, K3, c, d, e, a, b, Next(W, 53));
  STEP(F3, K3, b, c, d, e, a, Next(W, 54));
  STEP(F3, K3, a, b, c, d, e, Next(W, 55));
  STEP(F3, K3, e, a, b, c, d, Next(W, 56));
  STEP(F3, K3, d, e, a, b, c, Next(W, 57));
  STEP(F3, K3, c, d, e, a, b, Next(W, 58));
  STEP(F3, K3, b, c, d, e, a, Next(W, 59));
  STEP(F4, K4, a, b, c, d, e, Next(W, 60));
  STEP(F4, K4, e, a, b, c, d, Next(W, 61));
  STEP(F4, K4, d, e, a, b, c, Next(W, 62));
  STEP(F4, K4, c, d, e, a, b, Next(W, 63));
  STEP(F4, K4, b, c, d, e, a, Next(W, 64));
  STEP(F4, K4, a, b, c, d, e, Next(W, 65));
  STEP(F4, K4, e, a, b, c, d, Next(W, 66));
  STEP(F4, K4, d, e, a, b, c, Next(W, 67));
  STEP(F4, K4, c, d, e, a, b, Next(W, 68));
  STEP(F4, K4, b, c, d, e, a, Next(W, 69));
  STEP(F4, K4, a, b, c, d, e, Next(W, 70));
  STEP(F4, K4, e, a, b, c, d, Next(W, 71));
  STEP(F4, K4, d, e, a, b, c, Next(W, 72));
  STEP(F4, K4, c, d, e, a, b, Next(W, 73));
  STEP(F4, K4, b, c, d, e, a, Next(W, 74));
  STEP(F4, K4, a, b, c, d, e, Next(W, 75));
  STEP(F4, K4, e, a, b, c, d, Next(W, 76));
  STEP(F4, K4, d, e, a, b, c, Next(W, 77));
  STEP(F4, K4, c, d, e, a, b, Next(W, 78));
  STEP(F4, K4, b, c, d, e, a, Next(W, 79));

  // Eighty is a multiple of five, so the names are back in their original places. Adding the old
  // state, modulo 2^32, carries the chain into the next call.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

#undef STEP

}  // namespace kelvaro
