/*
 * Builds raw deflate streams for tests, bit by bit or through zlib, so that a stream can hold
 * codes and headers no compressor would write. A BitWriter packs the bits; Fixed, Canonical and
 * DynamicHeader put symbols, codes and block headers on top of it, and the generators below chain
 * them block by block. Nothing here checks that a stream is valid: the caller must write the
 * final-block bit, the block type and the end symbol 256 itself, in that order. The random-looking
 * streams come from fixed seeds, so a given call yields the same bytes on every run.
 */
#include "deflate_writer.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "test_data.h"

namespace kelvaro::test {

// Writes the n low bits of value, lowest first, the order deflate uses for header fields and extra
// bits. The value is widened to 64 bits because ShapedStreams pads with Bits(0, 64), and shifting
// a 32-bit value by 32 or more is undefined.
BitWriter& BitWriter::Bits(uint32_t value, int n) {
  for (int k = 0; k < n; ++k) Put(static_cast<uint32_t>((uint64_t{value} >> k) & 1));
  return *this;
}

// Writes a Huffman code, highest bit first, the opposite of Bits. Code(6, 3) gives 1, 1, 0 where
// Bits(6, 3) gives 0, 1, 1, so swapping the two calls makes a different stream.
BitWriter& BitWriter::Code(uint32_t code, int len) {
  for (int k = len - 1; k >= 0; --k) Put((code >> k) & 1);
  return *this;
}

// Pads with zero bits to the next byte boundary, as a stored block needs after its three header
// bits. On a boundary it adds no padding, so a second call straight after the first continues
// without a gap.
BitWriter& BitWriter::Bytes(std::vector<uint8_t> bytes) {
  while (used_ % 8) Put(0);
  for (uint8_t b : bytes) Bits(b, 8);
  return *this;
}

// Fills each byte from its lowest bit. A new byte is appended just when the previous one is full,
// so the output never ends in an unused byte. The bit must be 0 or 1, since a larger value would
// spill into the neighbouring places.
void BitWriter::Put(uint32_t bit) {
  if (used_ % 8 == 0) out_.push_back(0);
  out_.back() |= static_cast<uint8_t>(bit << (used_ % 8));
  ++used_;
}

// Writes a symbol in deflate's fixed code, whose four ranges have 8, 9, 7 and 8 bits: 'a' (97)
// becomes 0x91 in 8 bits, 256 becomes 0 in 7. Symbols 286 and 287 have codes although they stand
// for no length, and are written like the others so that bad streams can be made. Extra bits are
// left to the caller.
BitWriter& Fixed(BitWriter& w, int symbol) {
  if (symbol < 144) return w.Code(0x30 + symbol, 8);
  if (symbol < 256) return w.Code(0x190 + symbol - 144, 9);
  if (symbol < 280) return w.Code(symbol - 256, 7);
  return w.Code(0xC0 + symbol - 280, 8);
}

// Numbers the codes by length, then by symbol, doubling the counter on the way to each longer
// length. With 'a' of 1 bit and 256 and 257 of 2 bits, 'a' gets 0, 256 gets binary 10 and 257 gets
// 11. An unused symbol keeps 0, which may also be a real code, so look at its length before using
// it.
std::vector<uint32_t> Canonical(const std::vector<uint8_t>& lengths) {
  std::vector<uint32_t> codes(lengths.size());
  uint32_t code = 0;
  for (int len = 1; len <= 15; ++len) {
    for (size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s] == len) codes[s] = code++;
    code <<= 1;
  }
  return codes;
}

BitWriter& DynamicHeader(BitWriter& w, const std::vector<uint8_t>& litlen,
                         const std::vector<uint8_t>& distance, bool repeat_first) {
  // The counts are stored less their minimum, so litlen needs at least 257 entries and distance at
  // least one; fewer would wrap around. The caller has already written the final-block bit and the
  // block type.
  w.Bits(static_cast<uint32_t>(litlen.size() - 257), 5)
      .Bits(static_cast<uint32_t>(distance.size() - 1), 5)
      .Bits(19 - 4, 4);
  // The format sends the code-length code's lengths in this order, not by symbol.
  const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  // Two bits for 16, three for 17 and 18 and five for 0 to 15 make a complete code: 1/4 + 2/8 +
  // 16/32 = 1. Canonical numbering then gives 16 the code 00 and each length len the five-bit code
  // 16 + len, which is why the loop below needs no table. Changing these lengths breaks both.
  for (int symbol : order) w.Bits(symbol == 16 ? 2 : symbol > 16 ? 3 : 5, 3);
  size_t from = 0;
  if (repeat_first) {  // three zeros, had there been a length before them
    w.Code(0, 2).Bits(0, 2);
    // The repeat stands for the first three lengths, so they are skipped below and the total still
    // matches the announced counts. Those three must be zero for the skipped entries to agree with
    // it.
    from = 3;
  }
  // Both sets go out as one run of lengths, as the format has it, so the skip count carries over
  // from one to the next.
  for (const auto* lengths : {&litlen, &distance})
    for (uint8_t len : *lengths)
      if (from > 0)
        --from;
      else
        w.Code(16 + len, 5);
  return w;
}

// Symbols not named get length 0, which means unused. A symbol must be below count, as the index
// is not checked; if one is named twice, the later length stands.
std::vector<uint8_t> Lengths(size_t count, std::initializer_list<std::pair<int, uint8_t>> set) {
  std::vector<uint8_t> v(count, 0);
  for (const auto& [symbol, len] : set) v[static_cast<size_t>(symbol)] = len;
  return v;
}

namespace {

// Compresses data in pieces of flush_every bytes, with the given flush after each but the last.
// Window bits of -15 give a raw stream with no zlib header or checksum. Any error aborts, so no
// half-made stream reaches a test.
std::vector<uint8_t> Zlib(const std::string& data, int level, int strategy, size_t flush_every,
                          int flush) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) std::abort();
  // The output is given to zlib once and never extended. deflateBound covers a stream finished in
  // one call; the extra room is for the blocks and markers that flushes add.
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 64 + data.size() / 16);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  for (size_t at = 0;;) {
    const size_t n = std::min(flush_every, data.size() - at);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    z.avail_in = static_cast<uInt>(n);
    at += n;
    // The piece that reaches the end of the data is sent with Z_FINISH instead of the flush:
    // 12,000 bytes in pieces of 5,000 give two flushed pieces and a finishing one of 2,000. Empty
    // data finishes in the first round.
    const int r = deflate(&z, at == data.size() ? Z_FINISH : flush);
    if (r == Z_STREAM_END) break;
    if (r != Z_OK) std::abort();
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A final block of fixed codes: 'a', then a length symbol with its extra bits, a distance code
// with its extra bits, then the end.
std::vector<uint8_t> FixedMatch(int length_symbol, uint32_t length_extra, int length_bits,
                                int distance_code, uint32_t distance_extra, int distance_bits) {
  BitWriter w;
  w.Bits(1, 1).Bits(1, 2);
  Fixed(w, 'a');
  // Extra bits follow their code directly and go lowest bit first, hence Bits after Fixed.
  Fixed(w, length_symbol).Bits(length_extra, length_bits);
  // Fixed distance codes are the plain number in five bits, so 30 and 31, which mean no distance,
  // can be written as well.
  w.Code(static_cast<uint32_t>(distance_code), 5).Bits(distance_extra, distance_bits);
  return Fixed(w, 256).Done();
}

// A length or distance as its code, extra bits and their count (RFC 1951, 3.2.5).
struct Coded {
  int Code;
  uint32_t Extra;
  int Bits;
};
// Expects 3 to 258. Length 20 stops at base 19, index 12, and gives symbol 269 with extra value 1
// in two bits.
Coded LengthCode(int length) {
  static const int base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const int bits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  // Searching down from the top makes 258 take symbol 285, which has no extra bits. A length below
  // 3 would run off the front of the table.
  int c = 28;
  while (base[c] > length) --c;
  return {257 + c, static_cast<uint32_t>(length - base[c]), bits[c]};
}
// Walks the codes, adding up the width of each range instead of keeping a table. Distance 100
// passes code 12, whose range ends at 96, and stops at code 13: base 97, extra value 3, five bits.
// If no earlier range fits, code 29 is left with base 24577, which reaches 32768.
Coded DistanceCode(int distance) {
  int c = 0, base = 1;
  for (; c < 29; ++c) {
    const int extra = c < 4 ? 0 : c / 2 - 1;
    if (base + (1 << extra) > distance) break;
    base += 1 << extra;
  }
  return {c, static_cast<uint32_t>(distance - base), c < 4 ? 0 : c / 2 - 1};
}

// Blocks far longer than a piece of input or a room of output: count of them, each of `symbols`
// literals and matches of every length and distance up to what has been made, in fixed codes or
// in one set of dynamic ones. With literal_runs, every 100,000th symbol on begins 40,000
// literals: stretches that refer to nothing before them.
// fault > 0 (fixed codes): the last block's symbol number `symbols / 2` is a match with the
// distance symbol 30 (1) or the literal/length symbol 286 (2), both of which zlib refuses.
std::vector<uint8_t> LongBlocks(int count, size_t symbols, int fault, bool dynamic = false,
                                bool literal_runs = false) {
  BitWriter w;
  uint32_t state = 12345;
  // The low bits of such a generator repeat after short cycles, so eight of them are dropped
  // before the remainders below are taken.
  const auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  // Complete codes: 226 literal/length codes of 8 bits and 60 of 9; 2 distance codes of 4 bits
  // and 28 of 5.
  std::vector<uint8_t> litlen(286, 8), distance(30, 5);
  // The sums are 226/256 + 60/512 = 1 and 2/16 + 28/32 = 1. The nine-bit codes all fall on
  // literals, 196 to 255, so the end and the length symbols keep eight bits.
  for (int k = 196; k < 256; ++k) litlen[k] = 9;
  distance[0] = distance[1] = 4;
  const std::vector<uint32_t> litlen_codes = Canonical(litlen),
                              distance_codes = Canonical(distance);
  // Returns the writer so that a length's extra bits can be chained to its code.
  const auto symbol = [&](int sym) -> BitWriter& {
    if (!dynamic) return Fixed(w, sym);
    return w.Code(litlen_codes[sym], litlen[sym]);
  };
  const auto distance_code = [&](int code) -> BitWriter& {
    return dynamic ? w.Code(distance_codes[code], distance[code]) : w.Code(code, 5);
  };
  // Counts the bytes the stream decodes to, over all blocks, because a match may reach back into
  // an earlier block.
  size_t made = 0;
  for (int b = 0; b < count; ++b) {
    w.Bits(b + 1 == count ? 1 : 0, 1).Bits(dynamic ? 2 : 1, 2);
    if (dynamic) DynamicHeader(w, litlen, distance);
    for (size_t k = 0; k < symbols; ++k) {
      if (fault > 0 && b + 1 == count && k == symbols / 2) {
        // Fixed codes only: a dynamic block's codes here have no symbol 286 or distance 30.
        if (fault == 2) {
          Fixed(w, 286);
        } else {
          Fixed(w, 257);
          w.Code(30, 5);
        }
        // Nothing after the fault is written in this block, not even its end symbol.
        break;
      }
      // The runs cover symbols 100,000 to 139,999, 200,000 to 239,999 and so on; the first 100,000
      // symbols have none.
      const bool in_run = literal_runs && k % 100000 < 40000 && k >= 100000;
      // The first symbol has to be a literal, since there is nothing yet to refer to. Outside the
      // runs about one in three is. The order of the tests matters for the bytes produced: next()
      // is not drawn when an earlier test already holds.
      if (made == 0 || in_run || next() % 3 == 0) {
        symbol(static_cast<int>(next() % 256));
        ++made;
        continue;
      }
      // One match in sixteen has the greatest length, 258; the others have 3 to 42.
      const int length = next() % 16 == 0 ? 258 : 3 + static_cast<int>(next() % 40);
      // Deflate reaches back at most 32768 bytes, and a valid match no further than what has been
      // made.
      const int reach = static_cast<int>(std::min<size_t>(made, 32768));
      const int distance_now =
          next() % 4 == 0 ? 1 + static_cast<int>(next() % 8) : 1 + static_cast<int>(next() % reach);
      const Coded l = LengthCode(length);
      // The short distances, 1 to 8, are drawn without regard to reach, so near the start they are
      // cut to it: with one byte made, a drawn 5 becomes 1.
      const Coded d = DistanceCode(std::min(distance_now, reach));
      symbol(l.Code).Bits(l.Extra, l.Bits);
      distance_code(d.Code).Bits(d.Extra, d.Bits);
      made += static_cast<size_t>(length);
    }
    if (!(fault > 0 && b + 1 == count)) symbol(256);
  }
  return w.Done();
}

std::vector<uint8_t> LongFixedBlocks(int count, size_t symbols, int fault) {
  return LongBlocks(count, symbols, fault);
}

// Literal/length code lengths: 254 literals of 8 bits and four symbols of 9 (literals 254 and
// 255, the end, length 3).
std::vector<uint8_t> EightAndNineBitLengths() {
  // Complete, as 254/256 + 4/512 = 1. Literals 0 to 253 have their own value as their code; 254,
  // 255, 256 and 257 get 508 to 511.
  std::vector<uint8_t> lengths(258, 8);
  for (int k = 254; k < 258; ++k) lengths[k] = 9;
  return lengths;
}

// n literals 'a', 'b' and 255 drawn from state, in codes of those lengths.
void LiteralsOfThree(BitWriter& w, const std::vector<uint8_t>& lengths,
                     const std::vector<uint32_t>& codes, uint32_t& state, size_t n) {
  // The state is the caller's and is advanced here, so a later call goes on with new literals. 'a'
  // and 'b' take 8 bits and 255 takes 9, so each 255 moves the codes after it by one bit within
  // their bytes.
  for (size_t k = 0; k < n; ++k) {
    state = state * 1103515245u + 12345u;
    const int pick = static_cast<int>((state >> 16) % 3);
    const int literal = pick == 2 ? 255 : 'a' + pick;
    w.Code(codes[literal], lengths[literal]);
  }
}

}  // namespace

std::vector<uint8_t> OneLongBlock(size_t symbols, bool dynamic, bool literal_runs) {
  return LongBlocks(1, symbols, 0, dynamic, literal_runs);
}

std::vector<uint8_t> LongBlockThenStoredCodes(size_t symbols, size_t stored) {
  // The same codes for the block and for the stored bytes; two distance codes, so that no bits
  // (a stored header's) make an invalid one.
  const std::vector<uint8_t> lengths = EightAndNineBitLengths();
  const std::vector<uint8_t> distance = {1, 1};
  const std::vector<uint32_t> codes = Canonical(lengths);
  uint32_t state = 99;
  BitWriter w;
  w.Bits(0, 1).Bits(2, 2);
  DynamicHeader(w, lengths, distance);
  LiteralsOfThree(w, lengths, codes, state, symbols);
  w.Code(codes[256], lengths[256]);
  BitWriter inner;
  // Each literal takes at least 8 bits, so this many literals fill at least as many bytes. The
  // loop below copies the first `stored` of them and may end in the middle of a code.
  LiteralsOfThree(inner, lengths, codes, state, stored);
  const std::vector<uint8_t> bytes = inner.Done();
  // A stored block's length field has 16 bits, so longer data is split: 70,000 bytes make blocks
  // of 65,535 and 4,465.
  for (size_t at = 0; at < stored && at < bytes.size(); at += 65535) {
    const size_t len = std::min<size_t>(65535, std::min(stored, bytes.size()) - at);
    // The length goes low byte first, then its complement: 4,465 is 0x1171 and is written 71 11 8E
    // EE.
    w.Bits(0, 1).Bits(0, 2).Bytes({static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                                   static_cast<uint8_t>(~len), static_cast<uint8_t>(~len >> 8)});
    w.Bytes(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(at + len)));
  }
  Fixed(w.Bits(1, 1).Bits(1, 2), 256);  // an empty final block
  return w.Done();
}

std::vector<uint8_t> TwoBlocksOfLikeCodes(size_t symbols) {
  // In the second block literal 5 and 254 change lengths, which moves every 8-bit code between
  // them down by one.
  const std::vector<uint8_t> first = EightAndNineBitLengths();
  std::vector<uint8_t> second = first;
  // Swapping the two lengths keeps 254 codes of 8 bits and four of 9, so the code stays complete.
  // 'a' moves from 0x61 to 0x60, while 255 and the end keep 509 and 510. Read with the first
  // block's codes, the second would decode without an error at its literals, but to other bytes.
  second[5] = 9;
  second[254] = 8;
  const std::vector<uint8_t> distance = {1};
  BitWriter w;
  uint32_t state = 4242;
  for (int b = 0; b < 2; ++b) {
    const std::vector<uint8_t>& lengths = b == 0 ? first : second;
    const std::vector<uint32_t> codes = Canonical(lengths);
    // b is also the final-block bit: 0 for the first block, 1 for the second.
    w.Bits(b, 1).Bits(2, 2);
    DynamicHeader(w, lengths, distance);
    LiteralsOfThree(w, lengths, codes, state, symbols);
    w.Code(codes[256], lengths[256]);
  }
  return w.Done();
}

std::vector<uint8_t> LongBlockNeverInStep(size_t symbols) {
  // One distance code.
  const std::vector<uint8_t> litlen = EightAndNineBitLengths();
  const std::vector<uint8_t> distance = {1};
  const std::vector<uint32_t> codes = Canonical(litlen);
  BitWriter w;
  w.Bits(1, 1).Bits(2, 2);
  DynamicHeader(w, litlen, distance);
  uint32_t state = 777;
  for (size_t k = 0; k < symbols; ++k) {
    state = state * 1103515245u + 12345u;
    // Literals 0 and 1 have the eight-bit codes 0 and 1. A reader that starts j bits into one, j
    // from 1 to 7, sees either 0 or 1 shifted up by j, at most 128, which is again an eight-bit
    // code. It therefore moves on by eight bits each time and stays off by j through all the
    // literals.
    const int literal = static_cast<int>(state >> 16) & 1;
    w.Code(codes[literal], litlen[literal]);
  }
  w.Code(codes[256], litlen[256]);
  return w.Done();
}

// Valid and faulty streams are mixed, and the name alone tells them apart; no verdict or expected
// output is kept with them.
std::vector<NamedStream> ShapedStreams() {
  std::vector<NamedStream> s;
  // Canonical gives 'a' the code 0, the end 10 and length three 11, in binary.
  const auto complete = Lengths(258, {{'a', 1}, {257, 2}, {256, 2}});
  const auto codes = Canonical(complete);
  const auto one_bit_distance = Lengths(1, {{0, 1}});

  s.push_back({"fixed: a literal and a match one back", FixedMatch(257, 0, 0, 0, 0, 0)});
  s.push_back({"fixed: a match reaching before the output", FixedMatch(257, 0, 0, 1, 0, 0)});
  // Distance code 29 starts at 24577, and 8191 more makes 32768. A single byte has been made by
  // then, so the match reaches before the output.
  s.push_back({"fixed: length 258 at distance 32768", FixedMatch(285, 0, 0, 29, 8191, 13)});
  s.push_back({"fixed: length 257 (284 with all extra bits)", FixedMatch(284, 31, 5, 0, 0, 0)});
  s.push_back({"fixed: distance 24577, far before the output", FixedMatch(285, 0, 0, 29, 0, 13)});
  s.push_back({"fixed: distance symbol 30", FixedMatch(257, 0, 0, 30, 0, 0)});
  s.push_back({"fixed: distance symbol 31", FixedMatch(257, 0, 0, 31, 0, 0)});
  for (int symbol : {286, 287}) {
    BitWriter w;
    w.Bits(1, 1).Bits(1, 2);
    Fixed(w, 'a');
    s.push_back({"fixed: literal/length symbol " + std::to_string(symbol),
                 Fixed(Fixed(w, symbol), 256).Done()});
  }
  s.push_back({"reserved block type", BitWriter().Bits(1, 1).Bits(3, 2).Bits(0, 13).Done()});
  // The complement of 2 is 0xFFFD, bytes FD FF; the second byte here is FE.
  s.push_back({"stored: LEN and NLEN disagree",
               BitWriter().Bits(1, 1).Bits(0, 2).Bytes({2, 0, 0xFD, 0xFE, 'x', 'y'}).Done()});
  {
    BitWriter w;
    w.Bits(0, 1).Bits(0, 2).Bytes({2, 0, 0xFD, 0xFF, 'x', 'y'});
    w.Bits(0, 1).Bits(0, 2).Bytes({0, 0, 0xFF, 0xFF});
    w.Bits(1, 1).Bits(1, 2);
    Fixed(w, 'z');
    // The output so far is xyz, and the copy is longer than its distance, so it reads a byte it
    // has just written: the whole becomes xyzxyzx.
    Fixed(w, 258).Code(2, 5);  // four bytes from three back: into the stored bytes
    s.push_back({"stored, empty stored, then fixed", Fixed(w, 256).Done()});
  }
  {
    std::vector<uint8_t> stored = {0xFF, 0xFF, 0x00, 0x00};
    for (int k = 0; k < 65535; ++k) stored.push_back(static_cast<uint8_t>('a' + k % 26));
    s.push_back({"stored: 65535 bytes", BitWriter().Bits(1, 1).Bits(0, 2).Bytes(stored).Done()});
  }
  s.push_back(
      {"no final block", BitWriter().Bits(0, 1).Bits(0, 2).Bytes({1, 0, 0xFE, 0xFF, 'x'}).Done()});
  {
    BitWriter w;
    DynamicHeader(w.Bits(1, 1).Bits(2, 2), complete, one_bit_distance);
    w.Code(codes['a'], 1).Code(codes[257], 2).Code(0, 1);
    s.push_back({"dynamic: a single one-bit distance code", w.Code(codes[256], 2).Done()});
  }
  {
    BitWriter w;
    DynamicHeader(w.Bits(1, 1).Bits(2, 2), complete, one_bit_distance);
    w.Code(codes['a'], 1).Code(codes[257], 2).Code(1, 1);  // the unused code
    s.push_back(
        {"dynamic: the missing code of a one-bit distance code", w.Code(codes[256], 2).Done()});
  }
  {
    BitWriter w;
    DynamicHeader(w.Bits(1, 1).Bits(2, 2), Lengths(257, {{'a', 1}, {256, 1}}), Lengths(1, {}));
    s.push_back(
        {"dynamic: literals only, no distance code", w.Code(0, 1).Code(0, 1).Code(1, 1).Done()});
  }
  {
    BitWriter w;
    DynamicHeader(w.Bits(1, 1).Bits(2, 2), complete, Lengths(1, {}));
    w.Code(codes['a'], 1).Code(codes[257], 2).Code(0, 1);
    s.push_back({"dynamic: a match with no distance code", w.Code(codes[256], 2).Done()});
  }
  {
    BitWriter w;
    // Two codes of two bits use half of the code space.
    DynamicHeader(w.Bits(1, 1).Bits(2, 2), Lengths(257, {{'a', 2}, {256, 2}}), Lengths(1, {}));
    s.push_back({"dynamic: incomplete literal/length code", w.Code(0, 2).Code(1, 2).Done()});
  }
  {
    BitWriter w;
    DynamicHeader(w.Bits(1, 1).Bits(2, 2), Lengths(257, {{256, 1}}), Lengths(1, {}));
    s.push_back({"dynamic: a single one-bit literal/length code", w.Code(0, 1).Done()});
  }
  {
    BitWriter w;
    DynamicHeader(w.Bits(1, 1).Bits(2, 2), complete, Lengths(1, {{0, 2}}));
    w.Code(codes['a'], 1).Code(codes[257], 2).Code(0, 2);
    s.push_back({"dynamic: incomplete distance code of two bits", w.Code(codes[256], 2).Done()});
  }
  {
    BitWriter w;
    DynamicHeader(w.Bits(1, 1).Bits(2, 2), Lengths(257, {{'a', 1}, {'b', 1}, {256, 1}}),
                  Lengths(1, {}));
    s.push_back({"dynamic: over-subscribed code", w.Code(0, 1).Code(1, 1).Done()});
  }
  {
    BitWriter w;
    DynamicHeader(w.Bits(1, 1).Bits(2, 2), Lengths(257, {{'a', 1}, {'b', 1}}), Lengths(1, {}));
    s.push_back({"dynamic: no code for the end of the block", w.Code(0, 1).Bits(0, 8).Done()});
  }
  {
    BitWriter w;
    DynamicHeader(w.Bits(1, 1).Bits(2, 2), complete, one_bit_distance, true);
    s.push_back(
        {"dynamic: a repeat before any length", w.Code(codes['a'], 1).Code(codes[256], 2).Done()});
  }
  {
    // Code 18 (eleven or more zeros) with all seven extra bits set runs past the lengths' end.
    BitWriter w;
    // Zero in both count fields announces 257 + 1 = 258 lengths.
    w.Bits(1, 1).Bits(2, 2).Bits(0, 5).Bits(0, 5).Bits(19 - 4, 4);
    const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (int symbol : order) w.Bits(symbol == 16 ? 2 : symbol > 16 ? 3 : 5, 3);
    const auto cl = Canonical(Lengths(19, {{0, 5},
                                           {1, 5},
                                           {2, 5},
                                           {3, 5},
                                           {4, 5},
                                           {5, 5},
                                           {6, 5},
                                           {7, 5},
                                           {8, 5},
                                           {9, 5},
                                           {10, 5},
                                           {11, 5},
                                           {12, 5},
                                           {13, 5},
                                           {14, 5},
                                           {15, 5},
                                           {16, 2},
                                           {17, 3},
                                           {18, 3}}));
    // Each full repeat stands for 11 + 127 = 138 zeros, so the second would bring the total to
    // 276, past the 258 announced.
    w.Code(cl[18], 3).Bits(127, 7).Code(cl[18], 3).Bits(127, 7).Code(cl[18], 3).Bits(7, 7);
    s.push_back({"dynamic: a repeat past the lengths' end", w.Bits(0, 16).Done()});
  }
  {
    BitWriter w;
    // The field can say 257 + 30 = 287, but deflate has no more than 286 literal/length symbols.
    w.Bits(1, 1).Bits(2, 2).Bits(30, 5).Bits(0, 5).Bits(0, 4);
    s.push_back({"dynamic: 287 literal/length codes", w.Bits(0, 32).Done()});
  }
  {
    BitWriter w;
    // Likewise 1 + 30 = 31, where 30 distance codes is the limit.
    w.Bits(1, 1).Bits(2, 2).Bits(0, 5).Bits(30, 5).Bits(0, 4);
    s.push_back({"dynamic: 31 distance codes", w.Bits(0, 32).Done()});
  }
  {
    BitWriter w;
    w.Bits(1, 1).Bits(2, 2).Bits(0, 5).Bits(0, 5).Bits(19 - 4, 4);
    for (int k = 0; k < 19; ++k) w.Bits(1, 3);  // 19 codes of one bit
    s.push_back({"dynamic: over-subscribed code-length code", w.Bits(0, 32).Done()});
  }
  {
    BitWriter w;
    // A count field of 0 still means four code-length lengths, which is why four zeros follow.
    w.Bits(1, 1).Bits(2, 2).Bits(0, 5).Bits(0, 5).Bits(0, 4);
    for (int k = 0; k < 4; ++k) w.Bits(0, 3);  // no code-length code at all
    s.push_back({"dynamic: empty code-length code", w.Bits(0, 64).Done()});
  }
  {
    // Fifteen-bit codes: 'a' gets 1 bit, then lengths 2..15, two of 15, so second-level tables.
    std::vector<uint8_t> lengths(258, 0);
    lengths['a'] = 1;
    // 'b' to 'o' get 2 to 15 bits. With the end also at 15 the code is complete: the halves 1/2,
    // 1/4 and so on down to 1/32768, plus one more 1/32768, add up to 1.
    for (int k = 0; k < 14; ++k)
      lengths[static_cast<size_t>('b' + k)] = static_cast<uint8_t>(k + 2);
    lengths[256] = 15;
    const auto c = Canonical(lengths);
    BitWriter w;
    DynamicHeader(w.Bits(1, 1).Bits(2, 2), lengths, one_bit_distance);
    // An 'a' of one bit after each longer code shifts where the next one starts.
    for (int k = 0; k < 14; ++k) w.Code(c[static_cast<size_t>('b' + k)], k + 2).Code(c['a'], 1);
    s.push_back({"dynamic: codes of fifteen bits", w.Code(c[256], 15).Done()});
  }
  const std::string text = NumberedLines(3000);
  const struct {
    const char* name;
    int level, strategy;
    size_t every;
    int flush;
  } zlib_kinds[] = {
      {"zlib level 6", 6, Z_DEFAULT_STRATEGY, SIZE_MAX, Z_NO_FLUSH},
      {"zlib level 1, sync flushes", 1, Z_DEFAULT_STRATEGY, 5000, Z_SYNC_FLUSH},
      {"zlib level 9, full flushes", 9, Z_DEFAULT_STRATEGY, 7000, Z_FULL_FLUSH},
      {"zlib stored", 0, Z_DEFAULT_STRATEGY, 10000, Z_NO_FLUSH},
      {"zlib fixed codes, block flushes", 6, Z_FIXED, 3000, Z_BLOCK},
      {"zlib Huffman only", 6, Z_HUFFMAN_ONLY, SIZE_MAX, Z_NO_FLUSH},
      {"zlib run lengths, partial flushes", 6, Z_RLE, 4000, Z_PARTIAL_FLUSH},
  };
  for (const auto& k : zlib_kinds) {
    const size_t every = k.every == SIZE_MAX ? text.size() : k.every;
    auto stream = Zlib(text, k.level, k.strategy, every, k.flush);
    // The shortened copy must be taken first, as the next line moves the stream away.
    s.push_back({std::string(k.name) + ", cut short", {stream.begin(), stream.end() - 9}});
    s.push_back({k.name, std::move(stream)});
  }
  // Blocks longer than any room or piece the tests give, whole, faulty deep inside, cut short.
  {
    const std::vector<uint8_t> long_blocks = LongFixedBlocks(2, 5000, 0);
    s.push_back({"fixed: blocks of 5000 symbols", long_blocks});
    // A literal takes at least 8 bits and a match at least 7 + 5, so each block is longer than
    // 5,000 bytes and the cut falls inside the second.
    s.push_back({"fixed: blocks of 5000 symbols, cut short",
                 {long_blocks.begin(), long_blocks.end() - 5000}});
    s.push_back(
        {"fixed: a long block, distance symbol 30 deep inside", LongFixedBlocks(1, 5000, 1)});
    s.push_back({"fixed: a long block, symbol 286 deep inside", LongFixedBlocks(1, 5000, 2)});
    std::vector<uint8_t> stored;
    // The added k / 256 shifts the pattern by one every 256 bytes, so neighbouring stretches of
    // 256 differ.
    for (int k = 0; k < 65535; ++k) stored.push_back(static_cast<uint8_t>(k * 7 + k / 256));
    BitWriter w;
    for (int b = 0; b < 2; ++b)
      w.Bits(b == 1 ? 1 : 0, 1).Bits(0, 2).Bytes({0xFF, 0xFF, 0, 0}).Bytes(stored);
    s.push_back({"stored: two blocks of 65535 bytes", w.Done()});
    s.push_back({"zlib level 6, 150 KB of zeros: one block of all of it",
                 Zlib(std::string(150000, '\0'), 6, Z_DEFAULT_STRATEGY, SIZE_MAX, Z_NO_FLUSH)});
  }
  return s;
}

}  // namespace kelvaro::test
