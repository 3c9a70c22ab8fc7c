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

// Room for one compressed piece and the five bytes that end it without ending the stream.
size_t PieceSlotBytes();
// Room for the one-call stream of any input shorter than PiecedFrom.
size_t WholeStreamBytes();

// True when a fast compression of samples spread over data[0, n) saves almost nothing: the
// piece is then stored without the level-6 search. Depends on the data alone. fast is a level-1
// compressor; scratch (room bytes, PieceSlotBytes is enough) is overwritten.
bool LooksIncompressible(const uint8_t* data, size_t n, uint8_t* scratch, size_t room,
                         libdeflate_compressor* fast);

// A compressor at the payload's level (6, zlib's default), with everything a piece needs taken
// when it is made: compressing allocates nothing. One per thread.
class PieceCompressor {
 public:
  PieceCompressor();
  ~PieceCompressor();
  PieceCompressor(const PieceCompressor&) = delete;
  PieceCompressor& operator=(const PieceCompressor&) = delete;
  bool Ready() const { return c_ != nullptr && probe_ != nullptr; }

  // The whole zlib stream of an input shorter than PiecedFrom into out (WholeStreamBytes);
  // returns its length, or 0 when the room was short.
  size_t CompressWhole(const uint8_t* in, size_t n, uint8_t* out, size_t room);

  // One piece as raw deflate ending in a final block, into out (PieceSlotBytes), checked to
  // decode to exactly its data; fills ends. Returns the length. A piece that looks
  // incompressible, or that the compressor gets wrong (never seen), is written as stored blocks,
  // which are always right.
  size_t CompressPiece(const uint8_t* in, size_t n, uint8_t* out, DeflateEnds* ends);

 private:
  libdeflate_compressor* c_;
  libdeflate_compressor* probe_;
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
