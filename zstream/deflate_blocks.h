// The parts of deflate decoding that the piece check and the restoring decoder share: the
// decoding tables and how they are built, the bit reader, and the dynamic block's header, all by
// the rules zlib's inflate applies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_order.h"
#include "zstream/deflate_format.h"

namespace kelvaro::deflate_blocks {

// Entries of the first (root) level plus the second-level tables any code may need, for the
// literal/length code with 11 root bits and the distance code with 8 (zlib's `enough`).
constexpr int LitLenRootBits = 11;
constexpr int DistanceRootBits = 8;
constexpr size_t LitLenEntries = 2342;
constexpr size_t DistanceEntries = 402;

// A block's two tables side by side: the decoder's loop reaches both from one register.
struct CodeTables {
  uint32_t LitLen[LitLenEntries];
  uint32_t Distance[DistanceEntries];
};

// A table entry. Bits 0-5: the bits it takes in all, a length's or distance's extra bits
// included (for a pointer: the root bits), so that one shift drops a symbol and its extra bits;
// bits 8-11: the code's own bits, above which the extra bits lie (for a pointer: its second
// table's bits; for a pair of literals, the first one's); the flags below; bits 16-31: the value: a
// literal (two literals, the first in bits 16-23, where Pair is set: the decoder's tables only), a
// length or distance base, a second table's start. A second-level entry's bits are those beyond the
// root. The flags make the decoder's tests single bits: a literal or not, then anything but a
// length or distance.
constexpr uint32_t Pair = 1u << 7;
constexpr uint32_t TableFlag = 1u << 12;
constexpr uint32_t EndFlag = 1u << 13;
constexpr uint32_t Exceptional = 1u << 14;  // a pointer, the block's end, or no valid symbol
constexpr uint32_t LiteralFlag = 1u << 15;

enum Kind : uint32_t {
  Literal = LiteralFlag,
  Length = 0,
  Distance = 0,
  End = Exceptional | EndFlag,
  Table = Exceptional | TableFlag,
  Invalid = Exceptional
};

// An entry for a code of code_bits bits followed by extra bits.
constexpr uint32_t Entry(Kind kind, uint32_t value, uint32_t code_bits, uint32_t extra = 0) {
  return value << 16 | kind | code_bits << 8 | (code_bits + extra);
}
constexpr bool IsLiteral(uint32_t e) { return (e & LiteralFlag) != 0; }
constexpr uint32_t KindOf(uint32_t e) {
  return e & (LiteralFlag | Exceptional | TableFlag | EndFlag);
}
constexpr unsigned BitsOf(uint32_t e) { return e & 63; }             // all the bits it takes
constexpr unsigned CodeBitsOf(uint32_t e) { return (e >> 8) & 15; }  // of them, the code's
constexpr uint32_t ValueOf(uint32_t e) { return e >> 16; }
// The value with its extra bits, from the bits as they were before the entry was dropped.
inline uint32_t ValueWithExtra(uint32_t e, uint64_t bits_before) {
  const auto taken = static_cast<uint32_t>(bits_before & ((uint64_t{1} << BitsOf(e)) - 1));
  return ValueOf(e) + (taken >> CodeBitsOf(e));
}

constexpr uint16_t LengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                     15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                     67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t CodeLengthOrder[CodeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

// A symbol's entry, its code being code_bits long.
inline uint32_t LitLenEntry(int symbol, uint32_t code_bits) {
  if (symbol < EndOfBlock) return Entry(Literal, static_cast<uint32_t>(symbol), code_bits);
  if (symbol == EndOfBlock) return Entry(End, 0, code_bits);
  if (symbol < MaxLitLenCodes)
    return Entry(Length, LengthBase[symbol - 257], code_bits, LengthExtra[symbol - 257]);
  return Entry(Invalid, 0, code_bits);
}
inline uint32_t DistanceEntry(int symbol, uint32_t code_bits) {
  if (symbol < MaxDistanceCodes)
    return Entry(Distance, DistanceBase[symbol], code_bits, DistanceExtra[symbol]);
  return Entry(Invalid, 0, code_bits);
}
inline uint32_t CodeLengthEntry(int symbol, uint32_t code_bits) {
  return Entry(Literal, static_cast<uint32_t>(symbol), code_bits);
}

enum class Code { CodeLengths, LitLen, Distances };

// Every byte with its bits in the other order: codes are sent from their most significant bit.
constexpr auto ReversedByte = [] {
  struct Bytes {
    uint8_t v[256];
    constexpr uint8_t operator[](uint32_t k) const { return v[k]; }
  } t{};
  for (uint32_t k = 0; k < 256; ++k) {
    uint32_t r = 0;
    for (int b = 0; b < 8; ++b) r |= ((k >> b) & 1u) << (7 - b);
    t.v[k] = static_cast<uint8_t>(r);
  }
  return t;
}();

// Fills table with the canonical Huffman code of lengths[0, count): a root level indexed by the
// next root bits, then a second-level table for each root prefix that longer codes share.
// Refuses what zlib's inflate refuses: an over-subscribed code, and an incomplete one unless it is
// a single one-bit literal/length or distance code. A code with no symbols at all is kept; any
// use of it is then invalid.
inline bool BuildTable(const uint8_t* lengths, int count, Code code, int root, uint32_t* table,
                       size_t capacity) {
  int per_length[MaxCodeBits + 1] = {};
  for (int s = 0; s < count; ++s) ++per_length[lengths[s]];
  per_length[0] = 0;
  int max = MaxCodeBits;
  while (max > 0 && per_length[max] == 0) --max;
  int left = 1;
  for (int len = 1; len <= MaxCodeBits; ++len) {
    left = left * 2 - per_length[len];
    if (left < 0) return false;
  }
  if (max > 0 && left > 0 && (code == Code::CodeLengths || max != 1)) return false;

  // Symbols in canonical order (by length, then value), with their codes reversed: deflate sends
  // a code's most significant bit first, and the bit reader takes the lowest bit first.
  int first[MaxCodeBits + 2] = {};
  for (int len = 1; len <= MaxCodeBits; ++len) first[len + 1] = first[len] + per_length[len];
  uint16_t sorted[LitLenSymbols];
  for (int s = 0; s < count; ++s)
    if (lengths[s] != 0) sorted[first[lengths[s]]++] = static_cast<uint16_t>(s);
  const int coded = first[MaxCodeBits];  // now the end of the last length's run
  uint32_t reversed[LitLenSymbols];
  uint32_t next_code = 0;
  int previous_len = 0;
  for (int k = 0; k < coded; ++k) {
    const int len = lengths[sorted[k]];
    next_code <<= len - previous_len;
    previous_len = len;
    // Both bytes of the 16-bit code reversed by table and swapped, then the len bits that count.
    const uint32_t r = uint32_t{ReversedByte[next_code & 0xFF]} << 8 | ReversedByte[next_code >> 8];
    reversed[k] = r >> (16 - len);
    ++next_code;
  }

  const uint32_t invalid = Entry(Invalid, 0, 0);  // takes no bits: the block is refused anyway
  const uint32_t root_size = 1u << root;
  for (uint32_t i = 0; i < root_size; ++i) table[i] = invalid;
  size_t used = root_size;
  const auto entry_of = [code](int symbol, int bits) {
    const auto b = static_cast<uint32_t>(bits);
    return code == Code::LitLen      ? LitLenEntry(symbol, b)
           : code == Code::Distances ? DistanceEntry(symbol, b)
                                     : CodeLengthEntry(symbol, b);
  };
  for (int k = 0; k < coded;) {
    const int len = lengths[sorted[k]];
    if (len <= root) {
      const uint32_t e = entry_of(sorted[k], len);
      for (uint32_t i = reversed[k]; i < root_size; i += 1u << len) table[i] = e;
      ++k;
      continue;
    }
    // Codes sharing a root prefix follow one another in canonical order; the last is the longest.
    const uint32_t prefix = reversed[k] & (root_size - 1);
    int end = k + 1;
    while (end < coded && (reversed[end] & (root_size - 1)) == prefix) ++end;
    const int sub_bits = lengths[sorted[end - 1]] - root;
    const size_t sub_size = size_t{1} << sub_bits;
    if (used + sub_size > capacity) return false;  // beyond zlib's proven bound: never
    // A pointer takes the root bits; its code bits are the second table's.
    table[prefix] = (static_cast<uint32_t>(used) << 16) | Table |
                    static_cast<uint32_t>(sub_bits) << 8 | static_cast<uint32_t>(root);
    for (size_t i = 0; i < sub_size; ++i) table[used + i] = invalid;
    for (; k < end; ++k) {
      const int extra_len = lengths[sorted[k]] - root;
      const uint32_t e = entry_of(sorted[k], extra_len);
      for (uint32_t i = reversed[k] >> root; i < sub_size; i += 1u << extra_len)
        table[used + i] = e;
    }
    used += sub_size;
  }
  return true;
}

// Bits taken from the least significant end of each byte, as deflate packs them. After Refill at
// least 56 bits are loaded, more than the longest symbol with its extra bits and distance (48).
// Past the stream's end the reader loads zeros; Position then tells whether any were used.
class BitReader {
 public:
  BitReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  void Refill() {
    if (next_ <= n_ && n_ - next_ >= 8) {
      // Loads eight bytes and counts the whole ones that fit; the rest are loaded again next
      // time into the same places.
      bits_ |= Load64Le(p_ + next_) << have_;
      next_ += (63 - have_) >> 3;
      have_ |= 56;
      return;
    }
    while (have_ <= 56) {
      bits_ |= uint64_t{next_ < n_ ? p_[next_] : uint8_t{0}} << have_;
      ++next_;
      have_ += 8;
    }
  }
  // As Refill; false once what is loaded lies certainly past the end.
  bool RefillChecked() {
    if (next_ <= n_ && n_ - next_ >= 8) {
      bits_ |= Load64Le(p_ + next_) << have_;
      next_ += (63 - have_) >> 3;
      have_ |= 56;
      return true;
    }
    Refill();
    return !PastEnd();
  }
  // At least k bytes left to load: the decoder's fast loop refills with no test while it holds.
  bool Ahead(size_t k) const { return next_ <= n_ && n_ - next_ >= k; }
  // The bits loaded, the next one lowest (with those loaded beyond the count above them).
  uint64_t Loaded() const { return bits_; }
  // For a loop that keeps the state in locals: the next byte to load, the bytes left to load
  // (where Ahead(1) holds), the count of bits loaded; Resume takes the state back.
  const uint8_t* NextByte() const { return p_ + next_; }
  size_t BytesLeft() const { return n_ - next_; }
  unsigned Count() const { return have_; }
  void Resume(const uint8_t* next, uint64_t bits, unsigned have) {
    next_ = static_cast<size_t>(next - p_);
    bits_ = bits;
    have_ = have;
  }
  uint32_t Peek(unsigned k) const {
    return static_cast<uint32_t>(bits_ & ((uint64_t{1} << k) - 1));
  }
  void Drop(unsigned k) {
    bits_ >>= k;
    have_ -= k;
  }
  uint32_t Bits(unsigned k) {
    const uint32_t v = Peek(k);
    Drop(k);
    return v;
  }
  // Counted from the first bit held (Preload), else from the input's start.
  uint64_t Position() const { return uint64_t{next_} * 8 + base_ - have_; }
  bool Overrun() const { return Position() > EndBit(); }
  // Where the input's bits end, counted as Position() is.
  uint64_t EndBit() const { return uint64_t{n_} * 8 + base_; }
  // Starts with count (below 57) bits of the stream held from before the input.
  void Preload(uint64_t bits, unsigned count) {
    next_ = 0;
    bits_ = bits;
    have_ = count;
    base_ = count;
  }
  // The held bits' count: Position() less it is the bit in the input.
  unsigned Base() const { return base_; }
  // Position() less Base(), the bit in the input, or 0 while held bits are still to be used.
  uint64_t InputBit() const {
    const uint64_t loaded = uint64_t{next_} * 8;
    return loaded > have_ ? loaded - have_ : 0;
  }
  // Fewer than k bits are left of the input (and the bits held).
  bool FewerLeftThan(unsigned k) const {
    return uint64_t{next_} * 8 + k > uint64_t{n_} * 8 + have_;
  }
  // More than eight bytes of zeros loaded: what is used now is certainly past the end.
  bool PastEnd() const { return next_ > n_ + 8; }
  void AlignToByte() { Drop(have_ & 7); }
  void JumpToByte(size_t at) {
    next_ = at;
    bits_ = 0;
    have_ = 0;
    base_ = 0;
  }
  void JumpToBit(uint64_t at) {
    JumpToByte(static_cast<size_t>(at / 8));
    Refill();
    Drop(static_cast<unsigned>(at % 8));
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t next_ = 0;  // counts the zeros loaded past the end too
  uint64_t bits_ = 0;
  unsigned have_ = 0;
  unsigned base_ = 0;  // bits held before the input (Preload)
};

// The symbol at the reader, through a second-level table where the root entry points to one;
// its extra bits are dropped too, and *value is its value with them.
inline uint32_t Decode(BitReader& in, const uint32_t* table, unsigned root, uint32_t* value) {
  uint32_t e = table[in.Peek(root)];
  if (KindOf(e) == Table) {
    in.Drop(BitsOf(e));
    e = table[ValueOf(e) + in.Peek(CodeBitsOf(e))];
  }
  *value = ValueWithExtra(e, in.Loaded());
  in.Drop(BitsOf(e));
  return e;
}

inline bool ReadDynamicTables(BitReader& in, uint32_t* litlen, uint32_t* distance) {
  in.Refill();
  const int hlit = static_cast<int>(in.Bits(5)) + 257;
  const int hdist = static_cast<int>(in.Bits(5)) + 1;
  const int hclen = static_cast<int>(in.Bits(4)) + 4;
  if (hlit > MaxLitLenCodes || hdist > MaxDistanceCodes) return false;
  uint8_t code_lengths[CodeLengthSymbols] = {};
  for (int k = 0; k < hclen; ++k) {
    in.Refill();
    code_lengths[CodeLengthOrder[k]] = static_cast<uint8_t>(in.Bits(3));
  }
  uint32_t lengths_code[1u << MaxCodeLengthBits];
  if (!BuildTable(code_lengths, CodeLengthSymbols, Code::CodeLengths, MaxCodeLengthBits,
                  lengths_code, sizeof lengths_code / sizeof lengths_code[0]))
    return false;
  uint8_t lengths[MaxLitLenCodes + MaxDistanceCodes] = {};
  for (int k = 0; k < hlit + hdist;) {
    in.Refill();
    uint32_t sym;
    const uint32_t e = Decode(in, lengths_code, MaxCodeLengthBits, &sym);
    if (KindOf(e) == Invalid) return false;
    if (sym < 16) {
      lengths[k++] = static_cast<uint8_t>(sym);
      continue;
    }
    int repeat;
    uint8_t value = 0;
    if (sym == 16) {
      if (k == 0) return false;
      value = lengths[k - 1];
      repeat = 3 + static_cast<int>(in.Bits(2));
    } else if (sym == 17) {
      repeat = 3 + static_cast<int>(in.Bits(3));
    } else {
      repeat = 11 + static_cast<int>(in.Bits(7));
    }
    if (k + repeat > hlit + hdist) return false;
    while (repeat--) lengths[k++] = value;
  }
  if (lengths[EndOfBlock] == 0) return false;  // a block must be able to end
  return BuildTable(lengths, hlit, Code::LitLen, LitLenRootBits, litlen, LitLenEntries) &&
         BuildTable(lengths + hlit, hdist, Code::Distances, DistanceRootBits, distance,
                    DistanceEntries);
}

// The fixed code's tables.
inline void BuildFixedTables(uint32_t* litlen, uint32_t* distance) {
  uint8_t lengths[LitLenSymbols];
  for (int s = 0; s < LitLenSymbols; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  BuildTable(lengths, LitLenSymbols, Code::LitLen, LitLenRootBits, litlen, LitLenEntries);
  for (int s = 0; s < DistanceSymbols; ++s) lengths[s] = 5;
  BuildTable(lengths, DistanceSymbols, Code::Distances, DistanceRootBits, distance,
             DistanceEntries);
}

}  // namespace kelvaro::deflate_blocks
