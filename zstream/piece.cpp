#include "zstream/piece.h"

#include <libdeflate.h>

#include <cstring>

namespace kelvaro {
namespace {

constexpr int Level = 6;  // zlib's default level, as every container has been written

// zlib's stream of empty data: one empty fixed block. libdeflate writes a longer one, and an
// empty file has always become a 424-byte container.
constexpr uint8_t EmptyStream[] = {ZlibHeader[0], ZlibHeader[1], 0x03, 0x00,
                                   0x00,          0x00,          0x00, 0x01};

}  // namespace

size_t StorePiece(const uint8_t* in, size_t n, uint8_t* out, DeflateEnds* ends) {
  size_t at = 0;
  size_t done = 0;
  do {
    const size_t len = n - done < MaxStoredBytes ? n - done : MaxStoredBytes;
    const bool final = done + len == n;
    ends->FinalHeaderBit = at * 8;
    out[at++] = final ? 1 : 0;  // BFINAL, then type 00 and padding to the byte
    out[at++] = static_cast<uint8_t>(len);
    out[at++] = static_cast<uint8_t>(len >> 8);
    out[at++] = static_cast<uint8_t>(~len);
    out[at++] = static_cast<uint8_t>(~len >> 8);
    std::memcpy(out + at, in + done, len);
    at += len;
    done += len;
  } while (done < n);
  ends->EndBit = at * 8;
  return at;
}

size_t PieceSlotBytes() { return libdeflate_deflate_compress_bound(nullptr, PieceBytes) + 8; }

size_t WholeStreamBytes() { return libdeflate_zlib_compress_bound(nullptr, PiecedFrom); }

PieceCompressor::PieceCompressor() : c_(libdeflate_alloc_compressor(Level)) {}

PieceCompressor::~PieceCompressor() { libdeflate_free_compressor(c_); }

size_t PieceCompressor::CompressWhole(const uint8_t* in, size_t n, uint8_t* out, size_t room) {
  if (n == 0) {
    if (room < sizeof EmptyStream) return 0;
    std::memcpy(out, EmptyStream, sizeof EmptyStream);
    return sizeof EmptyStream;
  }
  return libdeflate_zlib_compress(c_, in, n, out, room);
}

size_t PieceCompressor::CompressPiece(const uint8_t* in, size_t n, uint8_t* out,
                                      DeflateEnds* ends) {
  const size_t room = PieceSlotBytes() - 8;
  const size_t produced = libdeflate_deflate_compress(c_, in, n, out, room);
  if (produced != 0 && check_.Check(out, produced, in, n, ends)) return produced;
  return StorePiece(in, n, out, ends);
}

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

}  // namespace kelvaro
