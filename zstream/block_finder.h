// Where a deflate block can start in a stretch of a stream whose start is not known: the first
// stage of restoring one zlib stream on many processors, which then decodes from a candidate with
// its window unknown. A candidate is only a header that zlib's inflate would take; whether a block
// really starts there is proven later, when the stretch before ends exactly at it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro {

constexpr uint64_t NoBlockStart = ~uint64_t{0};

// Finds where a deflate block can start in a stretch of a stream whose start is not known.
class BlockFinder {
 public:
  BlockFinder();  // any tables are built here, never during a run; no allocation in Find
  // The first bit b in [from_bit, to_bit) of in[0, n) at which a NON-FINAL block can start, by
  // its header alone: a dynamic block whose header validates in full as zlib's inflate would
  // accept it (HLIT <= 286 codes, HDIST <= 30, complete code-length code, no repeat before the
  // first length or past the lengths' end, literal/length and distance codes accepted by zlib's
  // rules for over-subscribed and incomplete codes, an end-of-block code of nonzero length), or
  // a stored block (type 00) whose padding bits are zero and whose LEN and NLEN agree and whose
  // LEN bytes fit in the input. NoBlockStart when none. Bits are numbered as deflate reads
  // them: bit b is bit (b % 8), least significant first, of byte b / 8.
  // A stored block's header may be found up to seven bits before where the stream's block
  // begins, when the bits between are zero: any start in that run reads the same block.
  uint64_t Find(const uint8_t* in, size_t n, uint64_t from_bit, uint64_t to_bit) const;

 private:
  bool DynamicAt(const uint8_t* in, size_t n, uint64_t bit) const;

  // The code-length code's Kraft sum, in 128ths, of four 3-bit code lengths.
  uint16_t code_length_sum_[1u << 12] = {};
};

}  // namespace kelvaro
