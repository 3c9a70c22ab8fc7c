// SEAL keystream blocks several at a time with AVX2 gathers (eight quarters to a vector), for
// long XORs. Same output as SealGenerateBlock; only used where the processor has AVX2 (on
// processors other than x86, SealAvx2Available() is always false).
#pragma once

#include <cstdint>

#include "cipher/seal.h"

namespace kelvaro {

bool SealAvx2Available();

// Blocks made per call: three groups of eight lanes, two blocks each.
constexpr uint32_t SealAvx2Blocks = 6;

// Writes the SealAvx2Blocks blocks from index on (index, index + 1, ...) to out, from the
// context's tables.
void SealGenerateBlocksAvx2(const SealContext& context, uint32_t index, uint8_t* out);

}  // namespace kelvaro
