#include "zstream/block_finder.h"

#include <algorithm>
#include <bit>

#include "common/byte_order.h"
#include "zstream/deflate_blocks.h"
#include "zstream/deflate_format.h"

namespace kelvaro {
namespace {

using namespace deflate_blocks;

// Eight bytes of in from byte at, zeros past its end.
inline uint64_t LoadAt(const uint8_t* in, size_t n, size_t at) {
  if (at < n && n - at >= 8) return Load64Le(in + at);
  uint64_t v = 0;
  for (size_t k = 0; at + k < n && k < 8; ++k) v |= uint64_t{in[at + k]} << (8 * k);
  return v;
}

// At least 57 bits from bit on.
inline uint64_t BitsAt(const uint8_t* in, size_t n, uint64_t bit) {
  return LoadAt(in, n, static_cast<size_t>(bit >> 3)) >> (bit & 7);
}

// The bits, relative to base, at which a stored block's header can start whose LEN lies at one
// of bytes first..last: LEN agrees with NLEN, the LEN bytes fit, and the three header bits and
// the padding up to LEN are all zero.
inline uint64_t StoredStarts(const uint8_t* in, size_t n, size_t first, size_t last,
                             uint64_t base) {
  uint64_t starts = 0;
  for (size_t q = first; q <= last && q < n && n - q >= 4; ++q) {
    if ((in[q] ^ in[q + 2]) != 0xFF || (in[q + 1] ^ in[q + 3]) != 0xFF) continue;
    const size_t len = in[q] | size_t{in[q + 1]} << 8;
    if (n - q - 4 < len) continue;
    // The zero bits just before LEN: the header and padding take 3 to 10 of them.
    const uint32_t before = uint32_t{in[q - 1]} << 8 | (q >= 2 ? in[q - 2] : 0u);
    const int zeros = std::min<int>({before == 0 ? 16 : std::countl_zero(before << 16), 10,
                                     static_cast<int>(std::min<size_t>(q, 2) * 8)});
    for (int back = 3; back <= zeros; ++back) {
      const uint64_t b = uint64_t{q} * 8 - static_cast<unsigned>(back);
      if (b >= base && b - base < 64) starts |= uint64_t{1} << (b - base);
    }
  }
  return starts;
}

}  // namespace

BlockFinder::BlockFinder() {
  for (uint32_t v = 0; v < (1u << 12); ++v) {
    unsigned sum = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned len = (v >> (3 * k)) & 7;
      if (len != 0) sum += 128u >> len;
    }
    code_length_sum_[v] = static_cast<uint16_t>(sum);
  }
}

bool BlockFinder::DynamicAt(const uint8_t* in, size_t n, uint64_t bit) const {
  // The code-length code must be complete: its Kraft sum exactly one. A sum of one also means no
  // length is over-subscribed, since every term is positive.
  const unsigned hclen = static_cast<unsigned>((BitsAt(in, n, bit) >> 13) & 15) + 4;
  const uint64_t lengths = BitsAt(in, n, bit + 17) & ((uint64_t{1} << (3 * hclen)) - 1);
  const unsigned sum = code_length_sum_[lengths & 4095] + code_length_sum_[(lengths >> 12) & 4095] +
                       code_length_sum_[(lengths >> 24) & 4095] +
                       code_length_sum_[(lengths >> 36) & 4095] + code_length_sum_[lengths >> 48];
  if (sum != 128) return false;
  // The rest by the decoder's own rules, which are zlib's; a header cut by the input's end is
  // none.
  BitReader reader(in, n);
  reader.JumpToBit(bit + 3);
  uint32_t litlen[LitLenEntries];
  uint32_t distance[DistanceEntries];
  return ReadDynamicTables(reader, litlen, distance) && !reader.Overrun();
}

uint64_t BlockFinder::Find(const uint8_t* in, size_t n, uint64_t from_bit, uint64_t to_bit) const {
  const uint64_t end_bit = std::min(to_bit, uint64_t{n} * 8);
  if (from_bit >= end_bit) return NoBlockStart;
  // Sixty-four starts at a time: the bits of each word say which of them pass the first header
  // bits (BFINAL 0, BTYPE 10, HLIT <= 29, HDIST <= 29) or are a stored block's start.
  for (size_t p = static_cast<size_t>(from_bit >> 3); uint64_t{p} * 8 < end_bit; p += 8) {
    const uint64_t x = LoadAt(in, n, p);
    const uint64_t y = LoadAt(in, n, p + 8);
    const auto at = [x, y](int k) { return x >> k | y << (64 - k); };
    const uint64_t dynamic = ~x & ~at(1) & at(2) & ~(at(4) & at(5) & at(6) & at(7)) &
                             ~(at(9) & at(10) & at(11) & at(12));
    const uint64_t base = uint64_t{p} * 8;
    // A stored header starting in this word has its LEN at byte p + 1 to p + 9.
    const uint64_t stored = StoredStarts(in, n, p + 1, p + 9, base);
    uint64_t candidates = dynamic | stored;
    if (from_bit > base) candidates &= ~uint64_t{0} << (from_bit - base);
    if (end_bit - base < 64) candidates &= (uint64_t{1} << (end_bit - base)) - 1;
    while (candidates != 0) {
      const int i = std::countr_zero(candidates);
      candidates &= candidates - 1;
      if ((stored >> i & 1) != 0 || DynamicAt(in, n, base + static_cast<unsigned>(i)))
        return base + static_cast<unsigned>(i);
    }
  }
  return NoBlockStart;
}

}  // namespace kelvaro
