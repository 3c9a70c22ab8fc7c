#include "app/payload.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "app/deflate_check.h"
#include "app/system.h"
#include "keys/byte_order.h"

namespace kelvaro {
namespace {

constexpr int Level = 6;  // zlib's default level, as every container has been written

// Deflate, 32 KiB window, default level: the header zlib writes.
constexpr uint8_t ZlibHeader[2] = {0x78, 0x9C};

// Large inputs are compressed in pieces on all processors and joined into one zlib stream. The
// piece size is fixed, so an input packs to the same bytes on every machine.
constexpr size_t ChunkBytes = size_t{2} << 20;
constexpr size_t ChunkedFrom = 2 * ChunkBytes;

// Room for one compressed piece and the five bytes that end it without ending the stream.
size_t ChunkSlot() { return libdeflate_deflate_compress_bound(nullptr, ChunkBytes) + 8; }

size_t ChunkCount(size_t length) { return (length + ChunkBytes - 1) / ChunkBytes; }

size_t ChunkedCapacity(size_t length) { return 2 + ChunkCount(length) * ChunkSlot() + 4; }

// Turns a piece's final block into an ordinary one and appends an empty stored block, which
// brings the stream to a byte boundary (zlib's full flush): the next piece follows directly.
size_t EndWithoutFinal(uint8_t* piece, const DeflateEnds& ends) {
  piece[ends.FinalHeaderBit / 8] &= static_cast<uint8_t>(~(1u << (ends.FinalHeaderBit % 8)));
  const size_t end_byte = ends.EndBit / 8;
  piece[end_byte] &= static_cast<uint8_t>((1u << (ends.EndBit % 8)) - 1);
  const size_t used = (ends.EndBit + 3 + 7) / 8;  // three zero bits: not final, stored; padding
  for (size_t k = end_byte + 1; k < used; ++k) piece[k] = 0;
  const uint8_t empty_stored[4] = {0x00, 0x00, 0xFF, 0xFF};
  std::memcpy(piece + used, empty_stored, 4);
  return used + 4;
}

// Compresses every piece into its own slot of out, each checked against its data before it is
// kept, then closes the gaps. Returns the stream length, or 0 if any piece failed.
size_t PackInChunks(const uint8_t* in, size_t length, uint8_t* out) {
  const size_t count = ChunkCount(length), slot = ChunkSlot();
  std::vector<size_t> sizes(count, 0);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    libdeflate_compressor* c = libdeflate_alloc_compressor(Level);
    if (c == nullptr) {
      failed = true;
      return;
    }
    for (size_t i; (i = next++) < count && !failed;) {
      const uint8_t* piece = in + i * ChunkBytes;
      const size_t piece_length = std::min(ChunkBytes, length - i * ChunkBytes);
      uint8_t* to = out + 2 + i * slot;
      size_t produced = libdeflate_deflate_compress(c, piece, piece_length, to, slot - 8);
      DeflateEnds ends;
      bool checked = false;
      try {
        checked = produced != 0 && CheckDeflate(to, produced, piece, piece_length, &ends);
      } catch (...) {  // its tables could not be allocated: the one-call path will do
      }
      if (!checked) {
        failed = true;
        break;
      }
      sizes[i] = i + 1 < count ? EndWithoutFinal(to, ends) : produced;
    }
    libdeflate_free_compressor(c);
  };
  const size_t helpers =
      std::min<size_t>(count, std::max(1u, std::thread::hardware_concurrency())) - 1;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {  // no more threads to be had: fewer helpers
      break;
    }
  }
  work();
  for (auto& t : threads) t.join();
  if (failed) return 0;

  std::memcpy(out, ZlibHeader, sizeof ZlibHeader);
  size_t at = 2 + sizes[0];
  for (size_t i = 1; i < count; ++i) {
    uint8_t* from = out + 2 + i * slot;
    std::memmove(out + at, from, sizes[i]);
    at += sizes[i];
    // The moved-from pages are not needed again; giving them back keeps the peak near the
    // size of the result.
    uint8_t* free_from = std::max(from, out + at);
    if (from + sizes[i] > free_from)
      ReleasePages(free_from, static_cast<size_t>(from + sizes[i] - free_from));
  }
  Store32Be(out + at, libdeflate_adler32(1, in, length));
  return at + 4;
}

// zlib's stream of empty data: one empty fixed block. libdeflate writes a longer one, and an
// empty file has always become a 424-byte container.
constexpr uint8_t EmptyStream[] = {ZlibHeader[0], ZlibHeader[1], 0x03, 0x00,
                                   0x00,          0x00,          0x00, 0x01};

}  // namespace

size_t PackCapacity(size_t length) {
  // The historic capacity L + 12 + (L + 12) / 10, or libdeflate's bound where that is larger.
  const size_t historic = length + 12 + (length + 12) / 10;
  size_t bound = libdeflate_zlib_compress_bound(nullptr, length);
  if (length >= ChunkedFrom) bound = std::max(bound, ChunkedCapacity(length));
  return historic > bound ? historic : bound;
}

size_t Pack(const uint8_t* in, size_t length, uint8_t* out, size_t capacity) {
  if (length == 0) {
    if (capacity < sizeof EmptyStream) return 0;
    std::memcpy(out, EmptyStream, sizeof EmptyStream);
    return sizeof EmptyStream;
  }
  if (length >= ChunkedFrom && capacity >= ChunkedCapacity(length)) {
    const size_t produced = PackInChunks(in, length, out);
    if (produced != 0) return produced;
    // A piece that did not check out (or no memory for a compressor): one call instead.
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
