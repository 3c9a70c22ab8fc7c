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

class DeflateDecoder {
 public:
  DeflateDecoder();

  struct Stop {
    uint64_t Bit;        // input bits used: the end of the last block taken, a block boundary
    size_t Wrote;        // out's bytes made up to there
    bool Final;          // that block was the final one
    uint64_t HeaderBit;  // where that block's header began
  };
  // Decodes blocks from bit `bit` of in[0, n) into out[at, room), behind out[0, at) made
  // already; a reference before out reads window[0, window_length), the output just before
  // out. Bytes of out past Wrote may have been written too.
  Stop Decode(const uint8_t* in, size_t n, uint64_t bit, uint8_t* out, size_t at, size_t room,
              const uint8_t* window, size_t window_length);
  // The same walk from the stream's start with no history, comparing each byte with data (up to
  // data_length) instead of writing it: the piece check (zstream/deflate_check.h).
  Stop Compare(const uint8_t* in, size_t n, const uint8_t* data, size_t data_length);

 private:
  // All the tables are written at construction: their pages are the program's before a run
  // (where the object lives on a stack, touched later they could need it to grow).
  // Writes: the decoded bytes are written into out; else compared with it.
  template <bool Writes>
  Stop Run(const uint8_t* in, size_t n, uint64_t bit, void* out, size_t at, size_t room,
           const uint8_t* window, size_t window_length);

  uint32_t fixed_litlen_[deflate_blocks::LitLenEntries] = {};
  uint32_t fixed_distance_[deflate_blocks::DistanceEntries] = {};
  uint32_t litlen_[deflate_blocks::LitLenEntries] = {};
  uint32_t distance_[deflate_blocks::DistanceEntries] = {};
};

}  // namespace kelvaro
