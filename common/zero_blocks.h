// Whole blocks of zeros at multiples of their size in an output: what the pending output leaves
// as holes (os/pending_output_linux.cpp), and what a writer that made the bytes may already know
// of them, found while they were in its own cache, so that the sink need not read them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvaro {

constexpr size_t ZeroBlockBytes = size_t{32} << 10;

inline bool AllZero(const uint8_t* data, size_t n) {
  return n == 0 || (data[0] == 0 && std::memcmp(data, data + 1, n - 1) == 0);
}

// Of one write that starts at the output's offset Start: the whole blocks in it known to hold
// only zeros. A block not marked may hold anything and is looked at.
struct ZeroBlocks {
  static constexpr uint64_t NoStart = UINT64_MAX;
  static constexpr size_t MostBlocks = 128;  // 4 MiB of blocks; any beyond are looked at

  uint64_t Start = NoStart;
  uint64_t Marks[MostBlocks / 64] = {};

  // The bytes of a write at start before its first whole block.
  static size_t Lead(uint64_t start) {
    return static_cast<size_t>((ZeroBlockBytes - start % ZeroBlockBytes) % ZeroBlockBytes);
  }
  // The block that starts at byte at of the write (Lead(Start) plus a multiple of the block).
  void Mark(size_t at) {
    const size_t k = (at - Lead(Start)) / ZeroBlockBytes;
    if (k < MostBlocks) Marks[k / 64] |= uint64_t{1} << (k % 64);
  }
  // Whether the block at the output's offset is marked; offset is a multiple of the block.
  bool Marked(uint64_t offset) const {
    if (Start == NoStart || offset < Start) return false;
    const uint64_t k = (offset - Start - Lead(Start)) / ZeroBlockBytes;
    return k < MostBlocks && (Marks[k / 64] >> (k % 64) & 1) != 0;
  }
};

}  // namespace kelvaro
