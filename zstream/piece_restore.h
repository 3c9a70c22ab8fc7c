// Zlib's raw inflate for the restore, over memory taken before the run. A piece of the stream
// restored from its start with no history that ends exactly at the next piece's start on a block
// boundary has made the very blocks and bytes the serial decoder makes there (a reference before
// the piece would have failed here), so such pieces restored side by side chain into zlib's own
// result. Everything else goes through the serial decoder, with the history it would have.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "os/memory.h"

namespace kelvaro {

// True when the two header bytes are accepted by zlib's inflate (deflate, window of at most
// 32 KiB, header check right, no preset dictionary).
bool ZlibHeaderAccepted(const uint8_t header[2]);

// Raw deflate from a block boundary. All the memory inflate asks for (its state and its window,
// which it would otherwise take at the first output) comes from Prepare.
class RawInflater {
 public:
  RawInflater() = default;
  ~RawInflater();
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  // Takes the memory and has inflate take all of it now; false when memory is short.
  bool Prepare();

  // From a block boundary, with history: the output before it (the last WindowBytes count).
  void Start(const uint8_t* history, size_t history_length);

  enum class Result {
    InputUsed,   // all of the input is used; more may follow
    OutputFull,  // room is used up, input is left
    StreamEnd,   // the final block ended; the input after it is left
    Failed,      // bad data, or a reference past the history
  };
  struct Step {
    Result End;
    size_t Used;   // input bytes
    size_t Wrote;  // output bytes
  };
  // Inflates without block stops into a large output.
  Step Inflate(const uint8_t* in, size_t n, uint8_t* out, size_t room);
  // After InputUsed: the input so far ends exactly on a block boundary outside the final block.
  bool OnBoundary() const;

 private:
  static void* Take(void* self, unsigned items, unsigned size);
  static void Give(void*, void*) {}  // the memory goes with the inflater

  z_stream z_{};
  bool ready_ = false;
  os::Buffer memory_;
  size_t taken_ = 0;
};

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

// The end of the first stream mark in data[0, n), or 0 when there is none.
using MarkFinder = size_t (*)(const uint8_t* data, size_t n);

// One piece from its start with no history, its input given up to a mark at a time (the first
// one at least 64 KiB on) so that a recent block boundary is known.
PieceOutcome RestorePiece(RawInflater& inflater, const uint8_t* in, size_t n, uint8_t* out,
                          size_t room, MarkFinder first_mark);

}  // namespace kelvaro
