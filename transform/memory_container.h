// Whole containers in memory through the same pipeline as the run: for the fuzzers, tests and
// benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encryption/encryption.h"
#include "keys/key.h"
#include "restore/decryption.h"

namespace kelvaro::transform {

// The container of data under key and nonce: header, then the encrypted stream, as
// EncryptContainer makes it. encryption must be prepared.
PayloadStatus EncryptToMemory(encryption::Encryption& encryption, const uint8_t* data, size_t n,
                              const Key& key, uint32_t nonce, std::vector<uint8_t>* container);

// The protected data of a recognised container, as DecryptContainer gives it. decryption must be
// prepared.
PayloadStatus DecryptFromMemory(restore::Decryption& decryption, const uint8_t* container, size_t n,
                                const Key& key, std::vector<uint8_t>* restored);

}  // namespace kelvaro::transform
