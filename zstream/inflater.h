// Restores a zlib stream (RFC 1950) as it streams in, into output of any size at a time. It
// accepts exactly the streams that zlib's own uncompress accepts with a given output length:
// a valid header (no preset dictionary), the deflate data, and the Adler-32 of exactly that many
// bytes; bytes behind the stream are allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct z_stream_s;

namespace kelvaro {

enum class InflateStep {
  NeedInput,   // all input used; give more (or end it)
  OutputFull,  // the output given is full; give more room
  Restored,    // the stream ended at exactly the expected length, its check right
  Damaged,     // anything else: bad data, a wrong check, too short or too long
};

class StreamInflater {
 public:
  StreamInflater();
  ~StreamInflater();
  StreamInflater(const StreamInflater&) = delete;
  StreamInflater& operator=(const StreamInflater&) = delete;
  bool Ready() const { return state_ != nullptr; }

  // A new stream that must restore to exactly expected bytes.
  void Start(uint64_t expected);

  // Takes what it can from [*in, *in + *in_n) and writes into [*out, *out + *out_n), moving both.
  // last_input says that no input follows this.
  InflateStep Run(const uint8_t** in, size_t* in_n, uint8_t** out, size_t* out_n, bool last_input);

  uint64_t Produced() const { return produced_; }

 private:
  std::unique_ptr<z_stream_s> state_;
  uint64_t expected_ = 0;
  uint64_t produced_ = 0;
  bool ended_ = false;
};

}  // namespace kelvaro
