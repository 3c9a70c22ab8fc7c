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
  // LEN bytes fit in the input; or, where no such header lies within FixedAfterBits of from_bit,
  // the first block after a block of fixed codes: found by decoding fixed codes from from_bit,
  // which fall into step with the stream's own symbols within a few of them, to the end of a
  // block, and offered where the header after it validates (a fixed one, whose 3 bits say little,
  // by decoding FixedProofBits of input from there without a fault: no literal/length symbol 286
  // or 287, no distance symbol 30 or 31, and after each end of block a header that validates).
  // NoBlockStart when none. Bits are numbered as deflate reads them: bit b is bit (b % 8), least
  // significant first, of byte b / 8.
  // A stored block's header may be found up to seven bits before where the stream's block
  // begins, when the bits between are zero: any start in that run reads the same block.
  uint64_t Find(const uint8_t* in, size_t n, uint64_t from_bit, uint64_t to_bit) const;
  // Whether Find looks for the block after a block of fixed codes (it does unless told not to).
  void LookForFixedBlocks(bool look) { fixed_ = look; }

  // Fixed blocks are looked for only where no other header lies this close: on other streams,
  // whose blocks are this near one another, they then cost nothing.
  static constexpr uint64_t FixedAfterBits = uint64_t{64} << 13;  // 64 KiB
  static constexpr uint64_t FixedProofBits = uint64_t{8} << 13;   // 8 KiB
  static constexpr uint64_t SyncBits = 4096;  // a walk of fixed codes is in step by then

 private:
  // The first dynamic or stored candidate in [from_bit, to_bit).
  uint64_t Scan(const uint8_t* in, size_t n, uint64_t from_bit, uint64_t to_bit) const;
  // A walk of fixed codes: where it is, and from where it is in step.
  struct FixedWalker {
    uint64_t At, InStep;
  };
  // Walks on to to_bit: the first block start after a block's end (as Find says), or none.
  uint64_t FixedWalk(const uint8_t* in, size_t n, FixedWalker& walk, uint64_t to_bit) const;
  bool DynamicAt(const uint8_t* in, size_t n, uint64_t bit) const;
  bool StoredAt(const uint8_t* in, size_t n, uint64_t bit) const;
  // A header of type 10 or 00 at bit that validates: a dynamic or a stored block's.
  bool OtherHeaderAt(const uint8_t* in, size_t n, uint64_t bit, unsigned type) const;
  bool FixedProven(const uint8_t* in, size_t n, uint64_t bit) const;
  // One symbol of fixed codes at bit: the symbol and where the next one starts (past a length's
  // distance); a fault for a length symbol 286-287 or a distance 30-31.
  struct FixedSymbol {
    unsigned Symbol;
    uint64_t Next;
    bool Fault;
  };
  FixedSymbol FixedSymbolAt(const uint8_t* in, size_t n, uint64_t bit) const;

  // The code-length code's Kraft sum, in 128ths, of four 3-bit code lengths.
  uint16_t code_length_sum_[1u << 12] = {};
  bool fixed_ = true;  // Find looks for fixed blocks
  // The fixed literal/length code by its next 9 bits: the symbol, and the bits its code takes.
  uint16_t fixed_symbol_[512] = {};
  uint8_t fixed_bits_[512] = {};
  uint8_t distance_symbol_[32] = {};  // the 5-bit distance code, read in deflate's order
};

}  // namespace kelvaro
