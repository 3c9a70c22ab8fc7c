// Deflate streams written bit by bit, for the tests and the fuzzers of the decoders: the writer,
// the fixed and canonical codes, a dynamic block's header, and a set of streams shaped for every
// way zlib's inflate can refuse one and for the limits it accepts. What a stream decodes to is
// decided by zlib, never by the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kelvaro::test {

// Deflate's bits, least significant first; Huffman codes go most significant bit first.
class BitWriter {
 public:
  BitWriter& Bits(uint32_t value, int n);
  BitWriter& Code(uint32_t code, int len);
  BitWriter& Bytes(std::vector<uint8_t> bytes);  // after the bits up to the next byte
  std::vector<uint8_t> Done() const { return out_; }

 private:
  void Put(uint32_t bit);
  std::vector<uint8_t> out_;
  size_t used_ = 0;
};

// A symbol of the fixed codes.
BitWriter& Fixed(BitWriter& w, int symbol);
// The canonical codes of a set of code lengths (RFC 1951, 3.2.2).
std::vector<uint32_t> Canonical(const std::vector<uint8_t>& lengths);
// A dynamic block's header sending the given code lengths. The code-length code gives the
// literal lengths 0-15 five bits each, 16 two bits, 17 and 18 three: complete. repeat_first
// opens with code 16 (repeat the previous length) before any length.
BitWriter& DynamicHeader(BitWriter& w, const std::vector<uint8_t>& litlen,
                         const std::vector<uint8_t>& distance, bool repeat_first = false);
// count code lengths, all 0 but those set.
std::vector<uint8_t> Lengths(size_t count, std::initializer_list<std::pair<int, uint8_t>> set);

// One final block of `symbols` random literals and matches in fixed or in dynamic codes, as raw
// deflate: a block as long as ISA-L's fastest level makes a whole stream. With literal_runs,
// stretches of 40,000 literals every 100,000 symbols, which refer to nothing before them.
std::vector<uint8_t> OneLongBlock(size_t symbols, bool dynamic, bool literal_runs = false);

// A long block of `symbols` literals as TwoBlocksOfLikeCodes's first, then `stored` bytes in
// stored blocks that hold more of the same literals in the same codes: decoded with them, the
// stored bytes read as the block went on. Then an empty final block.
std::vector<uint8_t> LongBlockThenStoredCodes(size_t symbols, size_t stored);
// Two long blocks of `symbols` random literals 'a', 'b' and 255 each, in codes whose lengths are
// the same for those three but whose 8-bit codes differ: decoded with the first block's codes,
// the second's bits fall on the same symbol boundaries and make other bytes.
std::vector<uint8_t> TwoBlocksOfLikeCodes(size_t symbols);
// One final block of `symbols` literals 0 and 1, whose 8-bit codes start an odd number of bits
// after a byte: a decode started at a byte of it reads 8-bit codes only, out of step for ever.
std::vector<uint8_t> LongBlockNeverInStep(size_t symbols);

struct NamedStream {
  std::string Name;
  std::vector<uint8_t> Stream;  // raw deflate
};
// Streams of every block kind, of codes zlib refuses and accepts at their edges, of lengths and
// distances at their limits, of references before the output, cut short, and zlib's own output
// of text with every strategy and flush.
std::vector<NamedStream> ShapedStreams();

}  // namespace kelvaro::test
