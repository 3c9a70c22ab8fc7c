// The piece check against zlib's raw inflate: for every stream the check accepts exactly what zlib
// decodes, and where zlib's block stops (Z_BLOCK) say the final block begins and the stream ends,
// the check says the same. Input: one byte choosing the mode, then bytes. Even: the bytes are the
// stream. Odd: the bytes are data that zlib compresses (level and strategy from the mode byte),
// and when the mode's second bit is set one bit of that stream is flipped, so most streams are
// nearly right.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "test_data.h"
#include "zstream/deflate_check.h"

using namespace kelvaro;

namespace {

constexpr size_t Cap = size_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  static DeflateCheck check;
  static std::vector<uint8_t> out(Cap);
  if (size < 1) return 0;
  const uint8_t mode = input[0];
  std::vector<uint8_t> stream(input + 1, input + size);
  if (mode & 1) {
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE};
    stream = test::RawDeflate(input + 1, size - 1, (mode >> 2) % 10, strategies[(mode >> 6) & 3]);
    if ((mode & 2) && !stream.empty()) {
      const size_t bit = (size * 2654435761u) % (stream.size() * 8);
      stream[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
  }

  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) std::abort();
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int r;
  uint64_t block = 0, final_block = 0, end = 0;
  while ((r = inflate(&z, Z_BLOCK)) == Z_OK) {
    if ((z.data_type & 128) == 0) continue;  // stopped for room, not at a block's end
    const uint64_t at = uint64_t{z.total_in} * 8 - static_cast<unsigned>(z.data_type & 7);
    if (z.data_type & 64) {
      final_block = block;
      end = at;
    }
    block = at;
  }
  const size_t produced = z.total_out;
  const bool room_left = z.avail_out > 0;
  inflateEnd(&z);
  if (r != Z_STREAM_END && !room_left) return 0;  // too long to hold here: no verdict

  DeflateEnds ends{};
  const bool accepted = check.Check(stream.data(), stream.size(), out.data(), produced, &ends);
  if (accepted != (r == Z_STREAM_END)) std::abort();
  if (accepted && (ends.FinalHeaderBit != final_block || ends.EndBit != end)) std::abort();
  if (accepted && produced > 0) {
    out[produced / 2] ^= 1;
    if (check.Check(stream.data(), stream.size(), out.data(), produced, &ends)) std::abort();
    if (check.Check(stream.data(), stream.size(), out.data(), produced - 1, &ends)) std::abort();
  }
  return 0;
}
