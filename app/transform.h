// The two directions over whole buffers, without files or terminal: what the run does between
// reading the input and writing the output. Used by the run, the fuzzers and the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/seal.h"
#include "container/file_header.h"
#include "keys/derive_key.h"

namespace kelvaro {

// Largest length the 32-bit fields of the format can describe.
constexpr uint64_t FormatLimit = 0xFFFFFFFF;

enum class TransformStatus { Done, NotRestored, NoMemory, TooLarge };

// A buffer from malloc, released with free; a null Data means nothing was allocated.
struct WorkBuffer {
  uint8_t* Data = nullptr;
  size_t Length = 0;
};

// Compresses length bytes of data into work (allocated here), builds header with nonce and
// encrypts the stream with seal (set up here from key and nonce). The container is header
// followed by work.Data[0, work.Length).
TransformStatus EncryptBuffer(const uint8_t* data, uint64_t length, const Key& key, uint32_t nonce,
                              SealContext& seal, FileHeader& header, WorkBuffer& work);

// Decrypts a recognised container in place and restores it. On Done the protected data is
// *restored (restored_length bytes): inside container for a raw payload, else in work.
TransformStatus DecryptContainer(uint8_t* container, uint64_t length, const Key& key,
                                 SealContext& seal, WorkBuffer& work, const uint8_t** restored,
                                 size_t* restored_length);

}  // namespace kelvaro
