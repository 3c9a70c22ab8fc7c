// Deflate's blocks decoded whole into memory: the restore's fast path. Table-driven with a 64-bit
// bit buffer, it takes only blocks that it can finish within the input and the room it is given
// and that zlib's inflate accepts by the same rules (zstream/deflate_blocks.h). Before any other
// block it stops at that block's start, a proven boundary, where zlib goes on
// (zstream/inflater.h), so that every verdict and byte past that point is zlib's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zstream/deflate_blocks.h"

namespace kelvaro {

// What the decoded symbols become: bytes written (the restore), bytes compared with the data they
// must be (the piece check), or 16-bit symbols with references into an unknown window
// (speculation from a block start found in the middle of a stream).
enum class DecodeMode { Write, Compare, Speculate };

class DeflateDecoder {
 public:
  DeflateDecoder();

  struct Stop {
    uint64_t Bit;        // input bits used: the end of the last block taken, a block boundary
    size_t Wrote;        // out's bytes made up to there
    bool Final;          // that block was the final one
    uint64_t HeaderBit;  // where that block's header began
    // It stopped before a block that passed the room's end before anything in it was refused
    // (it may still be refused further on).
    bool NoRoom = false;
  };
  // Decodes blocks from bit `bit` of in[0, n) into out[at, room), behind out[0, at) made
  // already; a reference before out reads window[0, window_length), the output just before
  // out. Bytes of out past Wrote may have been written too. Ends at the first block boundary at
  // or past stop_bit (the block that ends there is taken, no further block is started; `bit`
  // itself counts, so nothing is taken when bit >= stop_bit), and at the first where out holds
  // fill bytes or more (the same way), as well as where it ends anyway.
  Stop Decode(const uint8_t* in, size_t n, uint64_t bit, uint8_t* out, size_t at, size_t room,
              const uint8_t* window, size_t window_length, uint64_t stop_bit = UINT64_MAX,
              size_t fill = SIZE_MAX);

  // Decodes blocks from bit `bit` of in[0, n) with the WindowBytes (32 KiB) before that point
  // unknown, into out[0, room) as 16-bit symbols: below 256 a byte; from 256 on a reference to
  // the unknown window's byte number (symbol - 256), 0 being the oldest of the WindowBytes, the
  // last one (WindowBytes - 1) the byte just before `bit`'s output. Same block rules as Decode
  // (it refuses exactly what Decode refuses, except that no distance is too far back here).
  // Stops at a block boundary: the first at or past stop_bit (as Decode); or after a final block;
  // or before a block it cannot take whole within the input and room (as Decode); or at the
  // first boundary where it is Clean: at least WindowBytes symbols made and none of the last
  // WindowBytes is a reference, so no later block can ever make one, and Decode can go on from
  // At.Bit with those WindowBytes symbols (as bytes) for its window. Symbols past At.Wrote may
  // have been written too.
  struct Speculation {
    Stop At;  // as Decode's: At.Bit, At.Wrote (symbols), At.Final, At.HeaderBit
    bool Clean;
  };
  Speculation Speculate(const uint8_t* in, size_t n, uint64_t bit, uint64_t stop_bit, uint16_t* out,
                        size_t room);
  // The same walk from the stream's start with no history, comparing each byte with data (up to
  // data_length) instead of writing it: the piece check (zstream/deflate_check.h).
  Stop Compare(const uint8_t* in, size_t n, const uint8_t* data, size_t data_length);

 private:
  // All the tables are written at construction: their pages are the program's before a run
  // (where the object lives on a stack, touched later they could need it to grow).
  // One walk over the blocks for the three modes: out is uint8_t, const uint8_t or uint16_t.
  template <DecodeMode M>
  Speculation Run(const uint8_t* in, size_t n, uint64_t bit, uint64_t stop_bit, void* out,
                  size_t at, size_t room, const uint8_t* window, size_t window_length, size_t fill);

  deflate_blocks::CodeTables fixed_ = {};
  deflate_blocks::CodeTables dynamic_ = {};
  size_t last_dynamic_ = SIZE_MAX;  // what the last dynamic block made: pair literals or not
};

// Turns speculated symbols into bytes once the window before them is known.
class SymbolResolver {
 public:
  // Writes symbols[0, n) as bytes into out: a reference r = symbol - 256 reads
  // window[window_length - (WindowBytes - r)], where window holds the window_length
  // (<= WindowBytes) bytes of output just before. False when a reference lies before the window
  // (WindowBytes - r > window_length): the distance zlib refuses as too far back.
  bool Resolve(const uint16_t* symbols, size_t n, const uint8_t* window, size_t window_length,
               uint8_t* out);

 private:
  // Every symbol's byte: 0-255 stand for themselves, 256 + r for window byte r. Held here, not
  // on the stack, whose growth during a run could find no memory left.
  uint8_t table_[256 + WindowBytes] = {};
};

}  // namespace kelvaro
