// Whole containers in memory through the same pipeline as the run: for the fuzzers, tests and
// benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "keys/derive_key.h"
#include "pipeline/payload.h"

namespace kelvaro::pipeline {

// The container of data under key and nonce: header, then the encrypted stream. pipeline must be
// prepared for encrypting.
PayloadStatus EncryptToMemory(PayloadPipeline& pipeline, const uint8_t* data, size_t n,
                              const Key& key, uint32_t nonce, std::vector<uint8_t>* container);

// The protected data of a recognised container. pipeline must be prepared for decrypting.
PayloadStatus DecryptFromMemory(PayloadPipeline& pipeline, const uint8_t* container, size_t n,
                                const Key& key, std::vector<uint8_t>* restored);

}  // namespace kelvaro::pipeline
