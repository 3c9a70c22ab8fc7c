// The streaming restore against zlib's own uncompress, which defines what the format accepts:
// for every stream and expected length both must accept or both reject, and an accepted stream
// must give zlib's bytes, however the input and output are cut into pieces. Input: one byte
// choosing the expected length (zlib's own result length, one less or one more), one byte
// choosing the piece sizes, then the stream.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "zstream/inflater.h"

using namespace kelvaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t* stream = data + 2;
  const size_t stream_length = size - 2;
  constexpr size_t Cap = size_t{1} << 20;
  static std::vector<uint8_t> natural(Cap), reference(Cap + 2);
  uLongf natural_length = Cap;
  uncompress(natural.data(), &natural_length, stream, stream_length);
  const int delta = data[0] % 3 - 1;
  if (natural_length == 0 && delta < 0) return 0;
  const size_t expected = natural_length + delta;

  uLongf reference_length = expected;
  const bool zlib_accepts =
      uncompress(reference.data(), &reference_length, stream, stream_length) == Z_OK &&
      reference_length == expected;

  static StreamInflater inflater;
  inflater.Start(expected);
  const size_t in_piece = 1 + (data[1] & 0x0F) * 97, out_piece = 1 + (data[1] >> 4) * 1021;
  std::vector<uint8_t> ours(expected + out_piece);
  size_t in_at = 0, out_at = 0;
  InflateStep step;
  do {
    const size_t in_n0 = std::min(in_piece, stream_length - in_at);
    const uint8_t* in = stream + in_at;
    size_t in_n = in_n0;
    uint8_t* out = ours.data() + out_at;
    size_t out_n = out_piece;
    step = inflater.Run(&in, &in_n, &out, &out_n, in_at + in_n0 == stream_length);
    in_at += in_n0 - in_n;
    out_at += out_piece - out_n;
  } while (step == InflateStep::NeedInput || step == InflateStep::OutputFull);
  const bool we_accept = step == InflateStep::Restored;
  if (we_accept != zlib_accepts) std::abort();
  if (we_accept &&
      (out_at != expected || std::memcmp(ours.data(), reference.data(), expected) != 0))
    std::abort();
  return 0;
}
