// The restore's inflater (our decoder, zlib from the last proven boundary) against zlib's raw
// inflate: the same bytes, the same verdict at the same byte, the same block boundaries after
// each piece of input (tests/inflate_differential.h). Input: two bytes, then the stream.
// First byte: bits 0-1 the history before the stream (none, 3 bytes, 5000, 40000), bits 2-4 how
// many cuts into pieces, bit 5: the bytes are data for zlib to compress (level from the second
// byte), bit 6: then one bit of that stream flipped, bit 7: the speculation below stops at a
// bit drawn from the input. Second byte: the room at a time (0: all).
// The same stream after the same history is then speculated from one of zlib's block boundaries
// (tests/inflate_differential.h): resolved and decoded on, it must give zlib's bytes and stops.
// And from inside a block: the block's state where our decoder paused at a symbol, the rest
// speculated a room at a time (tests/inflate_differential.h).
// Before that the same case again with our inflater reaching as the serial restore lets it: the
// next piece as input ahead, and maybe rooms ended short at a fill (from the cuts' generator).
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "inflate_differential.h"
#include "test_data.h"

using namespace kelvaro;

namespace {

constexpr size_t Cap = size_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  static const std::string text = test::NumberedLines(50000);
  if (size < 2) return 0;
  const uint8_t mode = input[0], room = input[1];
  test::DifferentialCase c;
  c.Stream.assign(input + 2, input + size);
  if (mode & 0x20) {
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE};
    c.Stream = test::RawDeflate(input + 2, size - 2, room % 10, strategies[(room >> 4) & 3]);
    if ((mode & 0x40) && !c.Stream.empty()) {
      const size_t bit = (size * 2654435761u) % (c.Stream.size() * 8);
      c.Stream[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  const size_t histories[] = {0, 3, 5000, 40000};
  const size_t h = histories[mode & 3];
  c.History.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(h));
  uint32_t state = static_cast<uint32_t>(size) * 2654435761u + room;
  for (int k = 0; k < ((mode >> 2) & 7); ++k) {
    state = state * 1103515245u + 12345u;
    c.Cuts.push_back(c.Stream.empty() ? 0 : (state >> 8) % c.Stream.size());
  }
  std::sort(c.Cuts.begin(), c.Cuts.end());
  c.Room = room == 0 ? 0 : size_t{room} * room * 4 + 1;
  std::string difference = test::CompareWithZlib(c, Cap);
  if (difference.empty()) {
    // Again as the serial restore drives ours: the next piece as input ahead, rooms ended short.
    state = state * 1103515245u + 12345u;
    c.Ahead = (state >> 16) & 1;
    c.Fill = (state >> 17) & 1 ? 1 + (state >> 18) % (c.Room == 0 ? 4096 : c.Room) : 0;
    difference = test::CompareWithZlib(c, Cap);
  }
  if (difference.empty()) {
    const test::ZlibBlocks z = test::WalkWithZlib(c.Stream, c.History, Cap);
    state = state * 1103515245u + 12345u;
    const uint64_t stop =
        (mode & 0x80) ? (state >> 4) % (uint64_t{c.Stream.size()} * 8 + 1) : UINT64_MAX;
    difference = test::SpeculateLikeZlib(c.Stream, z, {state >> 20, stop});
    if (difference.empty()) {
      // And from inside a block, at a bit drawn from the input, a room of symbols at a time (one
      // match at the least).
      state = state * 1103515245u + 12345u;
      const uint64_t pause = (state >> 4) % (uint64_t{c.Stream.size()} * 8 + 1);
      difference = test::SpeculateInsideLikeZlib(c.Stream, z, pause, 258 + size_t{room} * 64);
    }
  }
  if (!difference.empty()) {
    std::fprintf(stderr, "%s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
