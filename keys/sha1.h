// The SHA-1 compression function, bare: the one primitive all of Kelvaro's key material comes from.
#pragma once

#include <cstdint>

namespace kelvaro {

// Compresses one 64-byte block into state (five words, updated in place): the 80 steps of FIPS
// 180-1 with the message words read little-endian. No padding, no length, no initial value; the
// block is only read.
void Sha1Compress(uint32_t state[5], const uint8_t block[64]);

}  // namespace kelvaro
