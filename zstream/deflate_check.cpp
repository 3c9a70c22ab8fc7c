#include "zstream/deflate_check.h"

#include <cstring>
#include <vector>

namespace kelvaro {
namespace {

// Bits are taken from the least significant end of each byte, as deflate packs them.
class BitReader {
 public:
  BitReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  uint32_t Peek(int k) {
    while (have_ < k) {
      buffer_ |= uint64_t{next_ < n_ ? p_[next_] : uint8_t{0}} << have_;
      ++next_;
      have_ += 8;
    }
    return static_cast<uint32_t>(buffer_ & ((uint64_t{1} << k) - 1));
  }
  void Drop(int k) {
    buffer_ >>= k;
    have_ -= k;
  }
  uint32_t Bits(int k) {
    const uint32_t v = Peek(k);
    Drop(k);
    return v;
  }
  uint64_t Position() const { return uint64_t{next_} * 8 - static_cast<uint64_t>(have_); }
  // Past the end by more than the look-ahead: the stream was cut short.
  bool Overrun() const { return Position() > uint64_t{n_} * 8; }
  void AlignToByte() { Drop(have_ % 8); }
  // Continues at byte offset at, which must be byte-aligned with the position.
  void JumpToByte(size_t at) {
    next_ = at;
    buffer_ = 0;
    have_ = 0;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t next_ = 0;
  uint64_t buffer_ = 0;
  int have_ = 0;
};

constexpr int MaxBits = 15;

// A canonical Huffman code as a table indexed by the next MaxBits bits of input.
struct HuffmanTable {
  std::vector<uint16_t> symbol = std::vector<uint16_t>(1u << MaxBits);
  std::vector<uint8_t> bits = std::vector<uint8_t>(1u << MaxBits);  // 0: no code here

  bool Build(const uint8_t* lengths, int count) {
    int per_length[MaxBits + 1] = {};
    for (int s = 0; s < count; ++s) ++per_length[lengths[s]];
    per_length[0] = 0;
    int left = 1;  // over-subscribed codes are refused; incomplete ones are allowed
    for (int len = 1; len <= MaxBits; ++len) {
      left = left * 2 - per_length[len];
      if (left < 0) return false;
    }
    uint32_t next_code[MaxBits + 2] = {};
    uint32_t code = 0;
    for (int len = 1; len <= MaxBits; ++len) {
      code = (code + static_cast<uint32_t>(per_length[len - 1])) << 1;
      next_code[len] = code;
    }
    std::fill(bits.begin(), bits.end(), uint8_t{0});
    for (int s = 0; s < count; ++s) {
      const int len = lengths[s];
      if (len == 0) continue;
      const uint32_t c = next_code[len]++;
      uint32_t reversed = 0;  // codes are sent most significant bit first
      for (int b = 0; b < len; ++b) reversed |= ((c >> b) & 1u) << (len - 1 - b);
      for (uint32_t i = reversed; i < (1u << MaxBits); i += 1u << len) {
        symbol[i] = static_cast<uint16_t>(s);
        bits[i] = static_cast<uint8_t>(len);
      }
    }
    return true;
  }

  // The next symbol, or -1 where no code matches.
  int Decode(BitReader& in) const {
    const uint32_t i = in.Peek(MaxBits);
    if (bits[i] == 0) return -1;
    in.Drop(bits[i]);
    return symbol[i];
  }
};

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
constexpr uint8_t CodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};

bool ReadDynamicTables(BitReader& in, HuffmanTable& literals, HuffmanTable& distances) {
  const int hlit = static_cast<int>(in.Bits(5)) + 257;
  const int hdist = static_cast<int>(in.Bits(5)) + 1;
  const int hclen = static_cast<int>(in.Bits(4)) + 4;
  if (hlit > 286 || hdist > 30) return false;
  uint8_t code_lengths[19] = {};
  for (int k = 0; k < hclen; ++k)
    code_lengths[CodeLengthOrder[k]] = static_cast<uint8_t>(in.Bits(3));
  HuffmanTable lengths_code;
  if (!lengths_code.Build(code_lengths, 19)) return false;
  uint8_t lengths[286 + 30] = {};
  for (int k = 0; k < hlit + hdist;) {
    const int sym = lengths_code.Decode(in);
    if (sym < 0) return false;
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
  if (lengths[256] == 0) return false;  // a block must be able to end
  return literals.Build(lengths, hlit) && distances.Build(lengths + hlit, hdist);
}

void FixedTables(HuffmanTable& literals, HuffmanTable& distances) {
  uint8_t lengths[288];
  for (int s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  literals.Build(lengths, 288);
  uint8_t d[30];
  std::memset(d, 5, sizeof d);
  distances.Build(d, 30);
}

}  // namespace

bool CheckDeflate(const uint8_t* stream, size_t length, const uint8_t* data, size_t data_length,
                  DeflateEnds* ends) {
  BitReader in(stream, length);
  HuffmanTable literals, distances;
  size_t at = 0;  // bytes of data accounted for
  for (;;) {
    const uint64_t header = in.Position();
    const bool final = in.Bits(1) == 1;
    const uint32_t type = in.Bits(2);
    if (type == 0) {
      in.AlignToByte();
      const uint32_t len = in.Bits(16), nlen = in.Bits(16);
      const uint64_t start = in.Position() / 8;
      if ((len ^ 0xFFFF) != nlen || start + len > length || at + len > data_length ||
          (len > 0 && std::memcmp(stream + start, data + at, len) != 0))
        return false;
      at += len;
      in.JumpToByte(start + len);
    } else if (type == 1 || type == 2) {
      if (type == 1) {
        FixedTables(literals, distances);
      } else if (!ReadDynamicTables(in, literals, distances)) {
        return false;
      }
      for (;;) {
        const int sym = literals.Decode(in);
        if (sym < 0 || in.Overrun()) return false;
        if (sym < 256) {
          if (at >= data_length || data[at] != sym) return false;
          ++at;
          continue;
        }
        if (sym == 256) break;
        if (sym > 285) return false;
        const size_t run = LengthBase[sym - 257] + in.Bits(LengthExtra[sym - 257]);
        const int dsym = distances.Decode(in);
        if (dsym < 0 || dsym > 29) return false;
        const size_t distance = DistanceBase[dsym] + in.Bits(DistanceExtra[dsym]);
        if (distance > at || at + run > data_length) return false;
        // Overlapping matches repeat the bytes they produce, so compare byte by byte.
        for (size_t k = 0; k < run; ++k)
          if (data[at + k] != data[at + k - distance]) return false;
        at += run;
      }
    } else {
      return false;
    }
    if (in.Overrun()) return false;
    if (final) {
      ends->FinalHeaderBit = header;
      ends->EndBit = in.Position();
      return at == data_length && (ends->EndBit + 7) / 8 <= length;
    }
  }
}

}  // namespace kelvaro
