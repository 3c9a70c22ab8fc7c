// The restore's inflater held against zlib's raw inflate: the same stream, after the same
// history, given in pieces and into rooms of any size, must make the same bytes, end with the
// same verdict at the same byte, and be on a block boundary after the same pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvaro::test {

struct DifferentialCase {
  std::vector<uint8_t> Stream;   // raw deflate
  std::vector<uint8_t> History;  // the output before the stream
  std::vector<size_t> Cuts;      // where the input is cut into pieces, in order
  size_t Room;                   // output room given at a time (0: all the rest)
};

// Empty when the inflater and zlib agree; else what differs. Streams that make more than
// max_output bytes are compared up to there only.
std::string CompareWithZlib(const DifferentialCase& c, size_t max_output);

}  // namespace kelvaro::test
