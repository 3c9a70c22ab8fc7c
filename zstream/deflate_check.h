// Reads a raw deflate stream's blocks and checks, symbol by symbol, that it decodes to exactly the
// data it was made from, without an output buffer: a literal must equal the next byte, a match
// must repeat bytes already there. Gives where the final block's header and the stream end lie,
// which is what joining separately compressed pieces into one stream needs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zstream/deflate_decoder.h"

namespace kelvaro {

struct DeflateEnds {
  uint64_t FinalHeaderBit;  // bit offset of the final block's first header bit (BFINAL)
  uint64_t EndBit;          // bit offset just past the final block's end-of-block code
};

// The check with its decoder and tables inside it: checking a stream allocates nothing, so one
// check made up front serves every piece. Not for two threads at once.
class DeflateCheck {
 public:
  // True when stream (length bytes) is one complete deflate stream that decodes to exactly
  // data[0, data_length) with no reference before data, by the rules zlib's inflate applies
  // (no over-subscribed codes; an incomplete one only as a single code of one bit); fills ends.
  bool Check(const uint8_t* stream, size_t length, const uint8_t* data, size_t data_length,
             DeflateEnds* ends);

 private:
  DeflateDecoder decoder_;  // the restore's decoder, comparing instead of writing
};

}  // namespace kelvaro
