#include "zstream/adler32.h"

#include <libdeflate.h>

namespace kelvaro {

namespace {
constexpr uint32_t Base = 65521;
}

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t n) {
  return libdeflate_adler32(adler, data, n);
}

uint32_t Adler32Zeros(uint32_t adler, uint64_t n) {
  // A zero byte leaves a as it is and adds a to b.
  const uint64_t a = adler & 0xFFFF, b = adler >> 16;
  return static_cast<uint32_t>((b + n % Base * a) % Base << 16 | a);
}

uint32_t Adler32Combine(uint32_t adler_a, uint32_t adler_b, uint64_t length_b) {
  // With A's sums a1, b1 and B's a2, b2 (each counting from a = 1): a = a1 + a2 - 1 and
  // b = b1 + b2 + len(B) * (a1 - 1), all modulo 65521.
  const uint64_t rem = length_b % Base;
  const uint64_t a1 = adler_a & 0xFFFF, b1 = adler_a >> 16;
  const uint64_t a2 = adler_b & 0xFFFF, b2 = adler_b >> 16;
  const uint64_t a = (a1 + a2 + Base - 1) % Base;
  const uint64_t b = (b1 + b2 + rem * ((a1 + Base - 1) % Base)) % Base;
  return static_cast<uint32_t>(b << 16 | a);
}

}  // namespace kelvaro
