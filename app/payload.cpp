#include "app/payload.h"

#include <libdeflate.h>

#include <cstring>

namespace kelvaro {
namespace {

constexpr int Level = 6;  // zlib's default level, as every container has been written

// zlib's stream of empty data: one empty fixed block. libdeflate writes a longer one, and an
// empty file has always become a 424-byte container.
constexpr uint8_t EmptyStream[] = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};

}  // namespace

size_t PackCapacity(size_t length) {
  // The historic capacity L + 12 + (L + 12) / 10, or libdeflate's bound where that is larger.
  const size_t historic = length + 12 + (length + 12) / 10;
  const size_t bound = libdeflate_zlib_compress_bound(nullptr, length);
  return historic > bound ? historic : bound;
}

size_t Pack(const uint8_t* in, size_t length, uint8_t* out, size_t capacity) {
  if (length == 0) {
    if (capacity < sizeof EmptyStream) return 0;
    std::memcpy(out, EmptyStream, sizeof EmptyStream);
    return sizeof EmptyStream;
  }
  libdeflate_compressor* c = libdeflate_alloc_compressor(Level);
  if (c == nullptr) return 0;
  const size_t produced = libdeflate_zlib_compress(c, in, length, out, capacity);
  libdeflate_free_compressor(c);
  return produced;
}

UnpackResult Unpack(const uint8_t* in, size_t length, uint8_t* out, size_t expected) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) return UnpackResult::OutOfMemory;
  size_t used = 0, produced = 0;
  // Asking for the input used lets bytes follow the stream; asking for the output produced makes
  // a short stream a result rather than an error, which the length test below then rejects.
  const libdeflate_result r =
      libdeflate_zlib_decompress_ex(d, in, length, out, expected, &used, &produced);
  libdeflate_free_decompressor(d);
  return r == LIBDEFLATE_SUCCESS && produced == expected ? UnpackResult::Restored
                                                         : UnpackResult::Damaged;
}

}  // namespace kelvaro
