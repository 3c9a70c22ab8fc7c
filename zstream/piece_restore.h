// A piece of the stream restored from its start with no history that ends exactly at the next
// piece's start on a block boundary has made the very blocks and bytes the serial decoder makes
// there (a reference before the piece would have failed here), so such pieces restored side by
// side chain into zlib's own result. Everything else goes through the serial decoder, with the
// history it would have.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro {

// True when the two header bytes are accepted by zlib's inflate (deflate, window of at most
// 32 KiB, header check right, no preset dictionary).
bool ZlibHeaderAccepted(const uint8_t header[2]);

class Inflater;  // zstream/inflater.h: our decoder, with zlib from the last proven boundary

enum class PieceEnd {
  Boundary,   // used all its input and stopped on a block boundary, outside the final block
  StreamEnd,  // the final block ended after Consumed bytes; the trailer follows
  RoomFull,   // ran out of room after a mark inside it, Consumed bytes in, on a block boundary
  Failed,     // bad data, a reference before the piece, no room, or cut short; the first
              // Consumed bytes (up to a mark inside it, on a block boundary) are still proven
};

struct PieceOutcome {
  PieceEnd End;
  size_t Consumed;  // input bytes proven
  size_t Produced;  // their output bytes
};

// One piece from its start with no history, by the restore's inflater, its input given up to a
// mark at a time (the first one at least 64 KiB on) so that a recent block boundary is known.
PieceOutcome RestorePiece(Inflater& inflater, const uint8_t* in, size_t n, uint8_t* out,
                          size_t room);

}  // namespace kelvaro
