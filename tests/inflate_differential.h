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
  // Ours only, as the serial restore drives it: each piece given with the next one as its input
  // ahead (Inflater's Reach), and each room a buffer that ends at a block boundary once it holds
  // Fill bytes (0: never), or before a block it cannot hold once it holds any. Such a short end
  // must come where zlib passes a boundary.
  bool Ahead = false;
  size_t Fill = 0;
};

// Empty when the inflater and zlib agree; else what differs. Streams that make more than
// max_output bytes are compared up to there only.
std::string CompareWithZlib(const DifferentialCase& c, size_t max_output);

// zlib's raw inflate over a whole stream after its history, stopping at every block boundary
// (Z_BLOCK): the true boundaries a speculation may start from, and what zlib made of it.
struct ZlibBlocks {
  struct Boundary {
    uint64_t Bit;  // where the next block's header begins
    size_t Out;    // zlib's output before it
  };
  std::vector<Boundary> Boundaries;  // the stream's start and every boundary zlib passed
  std::vector<uint8_t> History;
  std::vector<uint8_t> Out;  // all zlib made, up to max_output
  size_t MaxOutput = 0;
  enum class Verdict { Ended, Refused, WantsMore, TooLong } End = Verdict::WantsMore;
  std::string Message;  // zlib's, when refused
  uint64_t EndBit = 0;  // just past the final block, when ended
};
ZlibBlocks WalkWithZlib(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& history,
                        size_t max_output);

// The parallel restore's way from a true block boundary, held against zlib: speculate with the
// window unknown, resolve the symbols with the window zlib had there, decode on once clean.
// Empty when every byte is zlib's, every stop a boundary zlib passed (or its end) for the reason
// the contract gives, a reference before the output fails its resolution exactly where zlib says
// "invalid distance too far back", and the speculation stops where Decode with the true window
// stops; else what differs.
struct SpeculationCase {
  size_t Start;        // which of zlib's boundaries, modulo their count
  uint64_t StopAfter;  // stop_bit is the start's bit plus this (UINT64_MAX: no stop)
};
// What the cases went through, so that a test can tell it reached what it means to test.
struct SpeculationSeen {
  size_t WithReferences = 0;  // speculations that made references into the unknown window
  size_t Clean = 0;           // that became clean, then decoded on
  size_t TooFarBack = 0;      // whose resolution failed where zlib found a distance too far back
};
std::string SpeculateLikeZlib(const std::vector<uint8_t>& stream, const ZlibBlocks& z,
                              const SpeculationCase& c, SpeculationSeen* seen = nullptr);

// The way from inside a block, held against zlib: our decoder, writing, pauses at its first
// symbol at or past pause_bit; a second decoder takes that block's state there and speculates on
// with the window unknown, a room of `step` symbols at a time (258 at least: a whole match
// always fits), to where it stops. Empty when
// its symbols, resolved with the window zlib had there, are zlib's bytes and it stops where zlib
// ends, passes a boundary or refuses (or the pause was not inside a block of codes: nothing to
// check; *inside tells which); else what differs.
std::string SpeculateInsideLikeZlib(const std::vector<uint8_t>& stream, const ZlibBlocks& z,
                                    uint64_t pause_bit, size_t step, bool* inside = nullptr);

}  // namespace kelvaro::test
