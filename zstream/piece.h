// Making the payload's zlib stream (RFC 1950). An input below 4 MiB is one deflate call; a larger
// one is cut into fixed 2 MiB pieces compressed independently (on every processor), each checked
// against its data, and joined into one stream: every piece but the last ends in an empty stored
// block (zlib's full flush), the stream ends with the Adler-32 of the whole input. The sizes are
// fixed, so an input gives the same bytes on every machine and with any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zstream/deflate_check.h"
#include "zstream/deflate_format.h"

struct libdeflate_compressor;

namespace kelvaro {

constexpr size_t PieceBytes = size_t{2} << 20;
constexpr size_t PiecedFrom = 2 * PieceBytes;  // inputs of this length or more go in pieces

// What EndWithoutFinal may add to a piece, rounded up.
constexpr size_t PieceEndRoom = 8;

// Room for one compressed piece of any data and what ends it without ending the stream.
size_t PieceSlotBytes();
// Room for the one-call stream of any input shorter than PiecedFrom.
size_t WholeStreamBytes();
// The length of n bytes written as stored blocks (of at most 65535 bytes, five more each).
constexpr size_t StoredBytes(size_t n) {
  return n + 5 * (n == 0 ? 1 : (n + MaxStoredBytes - 1) / MaxStoredBytes);
}

// How a piece is to be written, decided from its data alone before it is compressed.
struct PiecePlan {
  bool Stored;  // as stored blocks, without the search
  size_t Room;  // bytes of output it is given, PieceEndRoom included
};

// The plan of a piece that outgrew the room it was planned with: every deflate stream of a piece
// fits.
constexpr PiecePlan FullRoom(size_t slot_bytes) { return {false, slot_bytes}; }

// The probe: fast compressions of samples spread over a piece. A piece is stored when no sample
// saves 1/1024 of itself; otherwise it is given room for what the samples suggest the level-6
// stream will take, with a margin. The room only sizes memory: a piece that outgrows it is
// compressed again in a full room, to the same bytes. For one thread.
class PieceProbe {
 public:
  PieceProbe();
  ~PieceProbe();
  PieceProbe(const PieceProbe&) = delete;
  PieceProbe& operator=(const PieceProbe&) = delete;
  bool Ready() const { return fast_ != nullptr && scratch_ != nullptr; }

  // Where the probe looks in a piece of n bytes: Count samples of Bytes each, sample k at At(k).
  struct Samples {
    size_t Count;
    size_t Bytes;
    size_t N;
    size_t At(size_t k) const { return Count == 1 ? 0 : k * (N - Bytes) / (Count - 1); }
  };
  static Samples SamplesOf(size_t n);
  // Room for the samples of any piece laid one after another.
  static size_t GatheredBytes();

  PiecePlan Plan(const uint8_t* data, size_t n);
  // The same plan from the samples of a piece of n bytes alone, laid one after another in
  // gathered: the piece itself need not have been read yet.
  PiecePlan PlanGathered(const uint8_t* gathered, size_t n);

 private:
  PiecePlan PlanOver(const uint8_t* const* samples, const Samples& s);

  libdeflate_compressor* fast_;
  uint8_t* scratch_;
  size_t scratch_bytes_;
};

// A compressor at the payload's level (6, zlib's default), with everything a piece needs taken
// when it is made: compressing allocates nothing. One per thread.
class PieceCompressor {
 public:
  PieceCompressor();
  ~PieceCompressor();
  PieceCompressor(const PieceCompressor&) = delete;
  PieceCompressor& operator=(const PieceCompressor&) = delete;
  bool Ready() const { return c_ != nullptr; }

  // The whole zlib stream of an input shorter than PiecedFrom into out (WholeStreamBytes);
  // returns its length, or 0 when the room was short.
  size_t CompressWhole(const uint8_t* in, size_t n, uint8_t* out, size_t room);

  // One piece as raw deflate ending in a final block, into out (plan.Room bytes), as the plan
  // says: stored, or compressed and checked to decode to exactly its data; fills ends. Returns
  // the length, or 0 when the piece did not fit the room: then compress it again with
  // FullRoom(PieceSlotBytes()), which always fits. A compressed piece the check refuses (never
  // seen) is written as stored blocks, which are always right.
  size_t CompressPiece(const uint8_t* in, size_t n, const PiecePlan& plan, uint8_t* out,
                       DeflateEnds* ends);

 private:
  libdeflate_compressor* c_;
  DeflateCheck check_;
};

// The piece as stored blocks of at most 65535 bytes, the last one final, into out
// (PieceSlotBytes); fills ends and returns the length.
size_t StorePiece(const uint8_t* in, size_t n, uint8_t* out, DeflateEnds* ends);

// Turns a piece's final block into an ordinary one and appends an empty stored block, which
// brings the stream to a byte boundary: the next piece follows directly. Returns the new length
// (at most five bytes more).
size_t EndWithoutFinal(uint8_t* piece, const DeflateEnds& ends);

}  // namespace kelvaro
