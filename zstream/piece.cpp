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

// The probe: four samples of 16 KiB at even spacing, each compressed at level 1. A piece is stored
// only when no sample saves 1/1024 of itself. Noise never saves that much (level 1 writes it as
// stored blocks, a few bytes longer), nor do the bodies of .gz files; data that saves a little
// more at level 1 (.xz, .zst, packed archives: under 1 %) saves 2-6 % at level 6 over the whole
// piece, so it keeps the search, as does a piece with any compressible part.
constexpr int ProbeLevel = 1;
constexpr size_t ProbeSamples = 4;
constexpr size_t ProbeSampleBytes = size_t{16} << 10;
constexpr size_t ProbeSavingFraction = 1024;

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

bool LooksIncompressible(const uint8_t* data, size_t n, uint8_t* scratch, size_t room,
                         libdeflate_compressor* fast) {
  const size_t sample = n < ProbeSamples * ProbeSampleBytes ? n : ProbeSampleBytes;
  const size_t samples = n < ProbeSamples * ProbeSampleBytes ? 1 : ProbeSamples;
  for (size_t k = 0; k < samples; ++k) {
    const size_t at = samples == 1 ? 0 : k * (n - sample) / (samples - 1);
    const size_t produced = libdeflate_deflate_compress(fast, data + at, sample, scratch, room);
    if (produced == 0 || produced + sample / ProbeSavingFraction < sample) return false;
  }
  return true;
}

size_t PieceSlotBytes() { return libdeflate_deflate_compress_bound(nullptr, PieceBytes) + 8; }

size_t WholeStreamBytes() { return libdeflate_zlib_compress_bound(nullptr, PiecedFrom); }

PieceCompressor::PieceCompressor()
    : c_(libdeflate_alloc_compressor(Level)), probe_(libdeflate_alloc_compressor(ProbeLevel)) {}

PieceCompressor::~PieceCompressor() {
  libdeflate_free_compressor(c_);
  libdeflate_free_compressor(probe_);
}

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
  // The probe writes into out, which the piece then overwrites.
  if (LooksIncompressible(in, n, out, room, probe_)) return StorePiece(in, n, out, ends);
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
  std::memcpy(piece + used, StreamMark, StreamMarkBytes);
  return used + StreamMarkBytes;
}

}  // namespace kelvaro
