#include "zstream/piece.h"

#include <libdeflate.h>

#include <cstring>
#include <new>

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
// more at level 1 (.xz, .zst, packed archives) saves more at level 6 over the whole piece
// (docs/performance.md), so it keeps the search, as does a piece with any compressible part.
constexpr int ProbeLevel = 1;
constexpr size_t ProbeSamples = 4;
constexpr size_t ProbeSampleBytes = size_t{16} << 10;
constexpr size_t ProbeSavingFraction = 1024;

// A compressed piece's room: 5/4 of what the samples came to, and 1/32 of the piece. Over a
// tar of headers and libraries, packed archives, images and halves of text and noise, the
// level-6 stream never came within that of the room; one that outgrows it costs a second
// compression, never other bytes.
constexpr uint64_t RoomPerSample(uint64_t n, uint64_t produced, uint64_t sampled) {
  return n * produced * 5 / (sampled * 4) + n / 32;
}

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

size_t PieceSlotBytes() {
  return libdeflate_deflate_compress_bound(nullptr, PieceBytes) + PieceEndRoom;
}

size_t WholeStreamBytes() { return libdeflate_zlib_compress_bound(nullptr, PiecedFrom); }

PieceProbe::PieceProbe()
    : fast_(libdeflate_alloc_compressor(ProbeLevel)),
      scratch_(nullptr),
      scratch_bytes_(libdeflate_deflate_compress_bound(nullptr, ProbeSampleBytes)) {
  scratch_ = new (std::nothrow) uint8_t[scratch_bytes_];
}

PieceProbe::~PieceProbe() {
  libdeflate_free_compressor(fast_);
  delete[] scratch_;
}

PieceProbe::Samples PieceProbe::SamplesOf(size_t n) {
  if (n < ProbeSamples * ProbeSampleBytes) return {1, n, n};
  return {ProbeSamples, ProbeSampleBytes, n};
}

size_t PieceProbe::GatheredBytes() { return ProbeSamples * ProbeSampleBytes; }

PiecePlan PieceProbe::Plan(const uint8_t* data, size_t n) {
  const Samples s = SamplesOf(n);
  const uint8_t* samples[ProbeSamples];
  for (size_t k = 0; k < s.Count; ++k) samples[k] = data + s.At(k);
  return PlanOver(samples, s);
}

PiecePlan PieceProbe::PlanGathered(const uint8_t* gathered, size_t n) {
  const Samples s = SamplesOf(n);
  const uint8_t* samples[ProbeSamples];
  for (size_t k = 0; k < s.Count; ++k) samples[k] = gathered + k * s.Bytes;
  return PlanOver(samples, s);
}

PiecePlan PieceProbe::PlanOver(const uint8_t* const* samples, const Samples& s) {
  bool saves = false;
  uint64_t produced = 0;
  for (size_t k = 0; k < s.Count; ++k) {
    const size_t out =
        libdeflate_deflate_compress(fast_, samples[k], s.Bytes, scratch_, scratch_bytes_);
    if (out == 0 || out + s.Bytes / ProbeSavingFraction < s.Bytes) saves = true;
    produced += out == 0 ? s.Bytes : out;
  }
  if (!saves) return {true, StoredBytes(s.N) + PieceEndRoom};
  const uint64_t room = RoomPerSample(s.N, produced, uint64_t{s.Bytes} * s.Count) + PieceEndRoom;
  const size_t full = PieceSlotBytes();
  return {false, room < full ? static_cast<size_t>(room) : full};
}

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

size_t PieceCompressor::CompressPiece(const uint8_t* in, size_t n, const PiecePlan& plan,
                                      uint8_t* out, DeflateEnds* ends) {
  const size_t room = plan.Room - PieceEndRoom;
  if (!plan.Stored) {
    // libdeflate's stream does not depend on the room it is given; it only fails to fit.
    const size_t produced = libdeflate_deflate_compress(c_, in, n, out, room);
    if (produced == 0) return 0;
    if (check_.Check(out, produced, in, n, ends)) return produced;
  }
  return StoredBytes(n) <= room ? StorePiece(in, n, out, ends) : 0;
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
