// Restoring a stream made of independent pieces (as Kelvaro writes them: each piece but the last
// ends in an empty stored block at a byte boundary) on several threads, with results identical to
// zlib's serial restore. A piece is restored from its start with no history; if it ends exactly at
// the next piece's start on a block boundary, the serial decoder would have decoded the very same
// blocks to the very same bytes (a reference before the piece would have failed here), so the
// chain of such pieces is the serial result. Anything else is restored serially from the last
// proven boundary, with the history the serial decoder would have had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct z_stream_s;

namespace kelvaro {

// True when the two header bytes are accepted by zlib's inflate (deflate, window of at most
// 32 KiB, header check right, no preset dictionary).
bool ZlibHeaderAccepted(const uint8_t header[2]);

enum class PieceEnd {
  Boundary,   // used all its input and stopped on a block boundary, not in the final block
  StreamEnd,  // the final block ended after Consumed bytes; the trailer follows
  Failed,     // bad data, a reference before the piece, more output than room, or cut short
};

struct PieceOutcome {
  PieceEnd End;
  size_t Consumed;  // input bytes used
  size_t Produced;  // output bytes written
};

// Raw deflate with no history, for one piece at a time. One per thread.
class PieceInflater {
 public:
  PieceInflater();
  ~PieceInflater();
  PieceInflater(const PieceInflater&) = delete;
  PieceInflater& operator=(const PieceInflater&) = delete;
  bool Ready() const { return z_ != nullptr; }

  PieceOutcome Restore(const uint8_t* in, size_t n, uint8_t* out, size_t room);

 private:
  std::unique_ptr<z_stream_s> z_;
};

// Raw deflate from a block boundary with the history (the last 32 KiB of output) the serial
// decoder would have there; streamed like the whole-stream inflater.
class TailInflater {
 public:
  TailInflater();
  ~TailInflater();
  TailInflater(const TailInflater&) = delete;
  TailInflater& operator=(const TailInflater&) = delete;
  bool Ready() const { return z_ != nullptr; }

  void Start(const uint8_t* history, size_t history_length);
  enum class Step { NeedInput, OutputFull, StreamEnd, Failed };
  // Moves both ranges; StreamEnd leaves *in just past the final block (the trailer is next).
  Step Run(const uint8_t** in, size_t* in_n, uint8_t** out, size_t* out_n, bool last_input);
  // After NeedInput: the input so far ended exactly on a block boundary (not in the final block).
  bool OnBoundary() const;

 private:
  std::unique_ptr<z_stream_s> z_;
};

}  // namespace kelvaro
