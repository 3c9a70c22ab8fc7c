// Adler-32 (RFC 1950), the zlib stream's check, computed piece by piece and combined.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro {

constexpr uint32_t Adler32Start = 1;

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t n);
// The same over n zero bytes, without reading them.
uint32_t Adler32Zeros(uint32_t adler, uint64_t n);

// The Adler-32 of A followed by B, from adler_a, adler_b (each started at 1) and B's length.
uint32_t Adler32Combine(uint32_t adler_a, uint32_t adler_b, uint64_t length_b);

}  // namespace kelvaro
