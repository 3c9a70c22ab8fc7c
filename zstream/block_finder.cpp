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
  // The fixed codes (RFC 1951, 3.2.6), sent from their most significant bit: each code of len
  // bits fills every 9-bit index whose first len bits, in the order read, are it.
  const auto reversed = [](uint32_t code, int len) {
    uint32_t r = 0;
    for (int b = 0; b < len; ++b) r |= ((code >> b) & 1u) << (len - 1 - b);
    return r;
  };
  for (int symbol = 0; symbol < 288; ++symbol) {
    const int len = symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
    const uint32_t code = symbol < 144   ? 0x30 + symbol
                          : symbol < 256 ? 0x190 + symbol - 144
                          : symbol < 280 ? symbol - 256
                                         : 0xC0 + symbol - 280;
    for (uint32_t i = reversed(code, len); i < 512; i += 1u << len) {
      fixed_symbol_[i] = static_cast<uint16_t>(symbol);
      fixed_bits_[i] = static_cast<uint8_t>(len);
    }
  }
  for (uint32_t v = 0; v < 32; ++v) distance_symbol_[v] = static_cast<uint8_t>(reversed(v, 5));
}

bool BlockFinder::StoredAt(const uint8_t* in, size_t n, uint64_t bit) const {
  const size_t q = static_cast<size_t>((bit + 3 + 7) / 8);
  if (q >= n || n - q < 4) return false;
  if ((in[q] ^ in[q + 2]) != 0xFF || (in[q + 1] ^ in[q + 3]) != 0xFF) return false;
  const size_t len = in[q] | size_t{in[q + 1]} << 8;
  const uint64_t padding = uint64_t{q} * 8 - bit - 3;
  return n - q - 4 >= len && (BitsAt(in, n, bit + 3) & ((uint64_t{1} << padding) - 1)) == 0;
}

BlockFinder::FixedSymbol BlockFinder::FixedSymbolAt(const uint8_t* in, size_t n,
                                                    uint64_t bit) const {
  const uint64_t v = BitsAt(in, n, bit);
  const unsigned symbol = fixed_symbol_[v & 511];
  const unsigned len = fixed_bits_[v & 511];
  if (symbol <= 256) return {symbol, bit + len, false};
  if (symbol > 285) return {symbol, bit, true};
  const unsigned extra = LengthExtra[symbol - 257];
  const unsigned distance = distance_symbol_[(v >> (len + extra)) & 31];
  if (distance >= 30) return {symbol, bit, true};
  return {symbol, bit + len + extra + 5 + DistanceExtra[distance], false};
}

bool BlockFinder::OtherHeaderAt(const uint8_t* in, size_t n, uint64_t bit, unsigned type) const {
  return (type == 2 && DynamicAt(in, n, bit)) || (type == 0 && StoredAt(in, n, bit));
}

bool BlockFinder::FixedProven(const uint8_t* in, size_t n, uint64_t bit) const {
  // The symbols from bit + 3 until FixedProofBits are taken, or the input ends, or a fault.
  const uint64_t proof = bit + 3 + FixedProofBits;
  const uint64_t end = uint64_t{n} * 8;
  bool final = false;
  for (uint64_t p = bit + 3; p < proof;) {
    if (p + 40 > end) return false;  // the input ends before the start is proven
    const FixedSymbol s = FixedSymbolAt(in, n, p);
    if (s.Fault) return false;
    if (s.Symbol == 256) {
      // The block's end: the next header must validate (a fixed one says nothing and goes on).
      // The final block's end proves the start only where the stream's trailer ends the input:
      // noise reaches one often enough.
      const uint64_t h = s.Next;
      if (final) return (h + 7) / 8 + TrailerBytes >= n;
      const uint64_t header = BitsAt(in, n, h);
      const unsigned type = (header >> 1) & 3;
      if (type != 1) return OtherHeaderAt(in, n, h, type);
      final = (header & 1) != 0;
      p = h + 3;
      continue;
    }
    p = s.Next;
  }
  return true;
}

uint64_t BlockFinder::FixedWalk(const uint8_t* in, size_t n, FixedWalker& walk,
                                uint64_t to_bit) const {
  // Fixed codes fall into step with the true symbols within a few symbols from any bit: once in
  // step (SyncBits on), the end of a block is one the stream has, and a block begins after it.
  // A fault means the walk is not in a block of fixed codes: it starts again a bit further.
  const uint64_t end = uint64_t{n} * 8;
  uint64_t p = walk.At;
  uint64_t in_step = walk.InStep;
  const auto again = [&](uint64_t at) {
    p = at;
    in_step = at + SyncBits;
  };
  while (p < to_bit && p + 40 <= end) {
    const FixedSymbol s = FixedSymbolAt(in, n, p);
    if (s.Fault) {
      again(p + 1);
      continue;
    }
    if (s.Symbol == 256) {
      const uint64_t h = s.Next;
      const uint64_t header = BitsAt(in, n, h);
      const unsigned type = (header >> 1) & 3;
      if (p >= in_step && h < to_bit && (header & 1) == 0 &&
          (type == 1 ? FixedProven(in, n, h) : OtherHeaderAt(in, n, h, type))) {
        walk = {p, in_step};
        return h;
      }
      if (type == 1) {
        p = h + 3;  // in step still, into the next fixed block
      } else {
        again(h + 3);  // a block of other codes, or no block: in step no more
      }
      continue;
    }
    p = s.Next;
  }
  walk = {p, in_step};
  return NoBlockStart;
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
  if (!fixed_) return Scan(in, n, from_bit, to_bit);
  const uint64_t near = from_bit + std::min(FixedAfterBits, to_bit - std::min(to_bit, from_bit));
  const uint64_t found = Scan(in, n, from_bit, near);
  if (found != NoBlockStart) return found;
  // No other header near: the first block after a block of fixed codes, or another header
  // before it, a stretch at a time so that neither search runs far past what the other finds.
  FixedWalker walk{from_bit, from_bit + SyncBits};
  for (uint64_t at = near;; at += FixedAfterBits) {
    const uint64_t stretch_end = std::min(to_bit, at + FixedAfterBits);
    const uint64_t fixed = FixedWalk(in, n, walk, stretch_end);
    const uint64_t other = Scan(in, n, at, std::min(fixed, stretch_end));
    if (other != NoBlockStart) return other;
    if (fixed != NoBlockStart || stretch_end >= to_bit) return fixed;
  }
}

uint64_t BlockFinder::Scan(const uint8_t* in, size_t n, uint64_t from_bit, uint64_t to_bit) const {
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
