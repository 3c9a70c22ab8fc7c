// The restore against zlib's own uncompress, which defines what the format accepts: for every
// stream and expected length both must accept or both reject, and an accepted stream must give
// zlib's bytes, whether the pipeline restores it in pieces side by side or serially. Input: one
// byte choosing the expected length (zlib's own result length, one less or one more), one byte
// that, when odd, turns the stream into pieces by inserting empty stored blocks at byte
// boundaries the stream already has (zlib accepts those exactly where they fit), then the stream.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "pipeline/payload.h"
#include "pipeline/restore.h"

using namespace kelvaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pipeline::WorkerPool pool(4);
  static pipeline::StreamRestore restore(pool);
  static const bool ready = restore.Prepare();
  if (!ready) std::abort();
  if (size < 2) return 0;
  std::vector<uint8_t> stream(data + 2, data + size);
  if (data[1] & 1) {
    // Markers after every 00 byte pair: some land on boundaries, most inside data.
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
      reference_length == expected;

  pipeline::MemorySource in(stream.data(), stream.size());
  pipeline::MemorySink out;
  const bool we_accept = restore.Run(in, out, nullptr, expected) == pipeline::PayloadStatus::Done;
  if (we_accept != zlib_accepts) std::abort();
  if (we_accept &&
      (out.Bytes.size() != expected ||
       (expected > 0 && std::memcmp(out.Bytes.data(), reference.data(), expected) != 0)))
    std::abort();
  return 0;
}
