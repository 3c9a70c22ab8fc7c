// Byte order and rotation helpers for every module that turns bytes into words.
// Kelvaro's formats are little-endian throughout: the first byte of a group of four is the least
// significant.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kelvaro {

// On little-endian hosts the run-time forms are single loads and stores; the byte-wise forms stay
// for constant evaluation and for other hosts.
constexpr bool NativeLittleEndian = std::endian::native == std::endian::little;

constexpr uint32_t Load32Le(const uint8_t* p) {
  if (NativeLittleEndian && !std::is_constant_evaluated()) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr void Store32Le(uint8_t* p, uint32_t v) {
  if (NativeLittleEndian && !std::is_constant_evaluated()) {
    std::memcpy(p, &v, 4);
    return;
  }
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

constexpr uint64_t Load64Le(const uint8_t* p) {
  if (!std::is_constant_evaluated()) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return NativeLittleEndian ? v : __builtin_bswap64(v);
  }
  return uint64_t{Load32Le(p)} | uint64_t{Load32Le(p + 4)} << 32;
}

constexpr void Store64Le(uint8_t* p, uint64_t v) {
  Store32Le(p, static_cast<uint32_t>(v));
  Store32Le(p + 4, static_cast<uint32_t>(v >> 32));
}

// Big-endian, for the zlib stream's own fields (the Adler-32 trailer).
constexpr uint32_t Load32Be(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

constexpr void Store32Be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

template <unsigned N>
constexpr uint32_t Rotl(uint32_t x) {
  static_assert(N > 0 && N < 32, "rotation amount out of range");
  return x << N | x >> (32 - N);
}

template <unsigned N>
constexpr uint32_t Rotr(uint32_t x) {
  static_assert(N > 0 && N < 32, "rotation amount out of range");
  return x >> N | x << (32 - N);
}

}  // namespace kelvaro
