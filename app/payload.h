// The container payload before encryption: a zlib stream (RFC 1950) of the protected data, made
// and restored over whole buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro {

// Room that Pack needs for length input bytes: never less than the stream can take.
size_t PackCapacity(size_t length);

// Compresses at level 6 into out (capacity bytes, at least PackCapacity). An input of 4 MiB or
// more is compressed in 2 MiB pieces on every processor, each checked against its data, and
// joined into one stream. Returns the stream length, or 0 when no compressor could be had (out of
// memory) or the room was short.
size_t Pack(const uint8_t* in, size_t length, uint8_t* out, size_t capacity);

// Restores a zlib stream into out. Succeeds only when a whole stream decodes to exactly
// expected bytes; bytes behind the end of the stream are allowed.
enum class UnpackResult { Restored, Damaged, OutOfMemory };
UnpackResult Unpack(const uint8_t* in, size_t length, uint8_t* out, size_t expected);

}  // namespace kelvaro
