// Zlib's raw inflate for the restore, over memory taken before the run: where our decoder stops,
// it goes on from the last proven boundary (zstream/inflater.h).
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "common/buffer.h"

namespace kelvaro {

// Raw deflate from a block boundary. All the memory inflate asks for (its state and its window,
// which it would otherwise take at the first output) comes from Prepare.
class RawInflater {
 public:
  RawInflater() = default;
  ~RawInflater();
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  // Takes the memory and has inflate take all of it now; false when memory is short.
  bool Prepare();
  // What Prepare takes.
  static size_t MemoryBytes();

  // From a block boundary, with history: the output before it (the last WindowBytes count).
  // A boundary inside a byte gives that byte's bits after it (prime_bits of them, 0-7, the
  // lowest of prime_value); the input then starts at the next byte.
  void Start(const uint8_t* history, size_t history_length, unsigned prime_bits = 0,
             unsigned prime_value = 0);

  enum class Result {
    InputUsed,   // all of the input is used; more may follow
    OutputFull,  // room is used up, input is left
    StreamEnd,   // the final block ended; the input after it is left
    Failed,      // bad data, or a reference past the history
    Stopped,     // Inflater's alone: at the block boundary it was asked to stop at
  };
  struct Step {
    Result End;
    size_t Used;   // input bytes
    size_t Wrote;  // output bytes
  };
  // Inflates without block stops into a large output.
  Step Inflate(const uint8_t* in, size_t n, uint8_t* out, size_t room);
  // After InputUsed: the input so far ends exactly on a block boundary outside the final block.
  bool OnBoundary() const;
  // As Inflate, but in one call of inflate, which also stops at the next block boundary: then
  // *held is the count of bits of the used input that lie after it (StreamEnd: after the final
  // block).
  Step InflateToBoundary(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool* boundary,
                         unsigned* held);

 private:
  static void* Take(void* self, unsigned items, unsigned size);
  static void Give(void*, void*) {}  // the memory goes with the inflater

  z_stream z_{};
  bool ready_ = false;
  Buffer memory_;
  size_t taken_ = 0;
};

}  // namespace kelvaro
