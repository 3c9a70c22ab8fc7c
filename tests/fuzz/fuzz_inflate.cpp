// The restore against zlib's own uncompress, which defines what the format accepts: for every
// stream and expected length both must accept or both reject, and an accepted stream must give
// zlib's bytes, whether the pipeline restores it in pieces side by side or serially. Input: one
// byte choosing the expected length (zlib's own result length, one less or one more) and a flush
// distance, one byte of choices, then the stream, or the data to make one from:
//   bit 0: marks (00 00 FF FF) inserted every 97 bytes: stray ones inside data, mostly;
//   bits 4-5: 0 the stream as given; 1 the data through zlib with a sync flush every few bytes
//   (marks everywhere, references across them); 2 with a full flush (tiny independent pieces);
//   3 with a full flush and the final block's last byte flipped (pieces that fail at the end);
//   bit 6: a pool of two threads, where nothing is speculated;
//   bit 1 (before the rest): the data made large, 768 KiB of noise with the data itself every
//   24 KiB, then through zlib with a sync flush every few times 16 KiB (bit 7 clear), or as
//   pigz's blocks of that size (set): pieces after marks that keep the history, restored as
//   guesses from the mark, and runs of stored blocks of noise.
//   Bit 2 then leaves out the noise: the data repeated, to tiny blocks whose references cross
//   the marks.
// The one deliberate difference: an expected length of 0 with a stream holding data is refused,
// where uncompress may report success and drop the data.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "encryption/encryption.h"
#include "restore/restore.h"
#include "stream_shapes.h"
#include "test_data.h"

using namespace kelvaro;

namespace {

std::vector<uint8_t> Deflated(const uint8_t* data, size_t n, size_t every, int flush) {
  z_stream z{};
  if (deflateInit(&z, 6) != Z_OK) std::abort();
  std::vector<uint8_t> out(compressBound(n) + (n / every + 1) * 16);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  for (size_t at = 0;; at += every) {
    const bool last = at + every >= n;
    z.next_in = const_cast<Bytef*>(data + std::min(at, n));
    z.avail_in = static_cast<uInt>(last ? n - std::min(at, n) : every);
    if (deflate(&z, last ? Z_FINISH : flush) == Z_STREAM_ERROR) std::abort();
    if (last) break;
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// 768 KiB of noise (seeded by the data) with the data itself every 24 KiB, or the data repeated.
std::string Large(const uint8_t* data, size_t n, bool noise) {
  const std::string chunk(reinterpret_cast<const char*>(data), n);
  std::string out;
  const size_t total = 768 << 10;
  if (n == 0) return out;
  const std::string filler =
      noise ? test::RandomBytes(24 << 10, static_cast<uint32_t>(adler32(1, data, n)))
            : std::string();
  while (out.size() < total) {
    out += chunk;
    if (!noise) continue;
    // The noise shifted each time, so that it is not one long match.
    const size_t skew = out.size() % 4096;
    out.append(filler, skew, filler.size() - skew);
  }
  out.resize(total);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static concurrency::WorkerPool pool(4), pair(2);
  static restore::StreamRestore restore(pool), serial(pair);
  static const bool ready = restore.Prepare() && serial.Prepare();
  if (!ready) std::abort();
  if (size < 2) return 0;
  std::vector<uint8_t> stream(data + 2, data + size);
  const size_t every = data[0] / 3 % 16 + 1;
  if (data[1] & 2) {
    const std::string large = Large(data + 2, size - 2, (data[1] & 4) == 0);
    if (large.empty()) return 0;
    const size_t block = every << 14;
    stream = data[1] & 0x80 ? test::PrimedBlocks(large, block).Stream
                            : test::SyncFlushed(large, block).Stream;
  }
  switch (data[1] & 2 ? 0 : data[1] >> 4 & 3) {
    case 1:
      stream = Deflated(data + 2, size - 2, every, Z_SYNC_FLUSH);
      break;
    case 2:
      stream = Deflated(data + 2, size - 2, every, Z_FULL_FLUSH);
      break;
    case 3:
      stream = Deflated(data + 2, size - 2, every, Z_FULL_FLUSH);
      if (stream.size() > 6) stream[stream.size() - 5] ^= 0x01;
      break;
  }
  if (data[1] & 1) {
    std::vector<uint8_t> cut;
    for (size_t k = 0; k < stream.size(); ++k) {
      cut.push_back(stream[k]);
      if (k % 97 == 96) cut.insert(cut.end(), {0x00, 0x00, 0xFF, 0xFF});
    }
    stream.swap(cut);
  }
  constexpr size_t Cap = size_t{1} << 20;
  static std::vector<uint8_t> natural(Cap), reference(Cap + 2);
  uLongf natural_length = Cap;
  uncompress(natural.data(), &natural_length, stream.data(), stream.size());
  const int delta = data[0] % 3 - 1;
  if (natural_length == 0 && delta < 0) return 0;
  const size_t expected = natural_length + delta;
  uLongf reference_length = expected;
  const bool zlib_accepts =
      uncompress(reference.data(), &reference_length, stream.data(), stream.size()) == Z_OK &&
      reference_length == expected && !(expected == 0 && natural_length > 0);

  MemorySource in(stream.data(), stream.size());
  MemorySink out;
  auto& r = data[1] & 0x40 ? serial : restore;
  const bool we_accept = r.Run(in, out, nullptr, expected) == PayloadStatus::Done;
  if (we_accept != zlib_accepts) std::abort();
  if (we_accept &&
      (out.Bytes.size() != expected ||
       (expected > 0 && std::memcmp(out.Bytes.data(), reference.data(), expected) != 0)))
    std::abort();
  return 0;
}
