#include "zstream/inflater.h"

#include <zlib.h>

#include <new>

namespace kelvaro {

// zlib's own inflate, fed piece by piece: the very decoder uncompress runs, so a stream is
// accepted here exactly when uncompress accepts it. (isa-l's faster inflate was measured and
// set aside: it accepts streams zlib refuses, such as incomplete Huffman codes.)
StreamInflater::StreamInflater() : state_(new (std::nothrow) z_stream{}) {
  if (state_ && inflateInit(state_.get()) != Z_OK) state_.reset();
}

StreamInflater::~StreamInflater() {
  if (state_) inflateEnd(state_.get());
}

void StreamInflater::Start(uint64_t expected) {
  inflateReset(state_.get());
  expected_ = expected;
  produced_ = 0;
  ended_ = false;
}

InflateStep StreamInflater::Run(const uint8_t** in, size_t* in_n, uint8_t** out, size_t* out_n,
                                bool last_input) {
  if (ended_) return InflateStep::Damaged;
  z_stream& z = *state_;
  for (;;) {
    const uint64_t left = expected_ - produced_;
    if (left > 0 && *out_n == 0) return InflateStep::OutputFull;
    // Never more room than the expected length leaves: a longer stream then stalls on a full
    // output, which is how uncompress refuses it too.
    const size_t room = *out_n < left ? *out_n : static_cast<size_t>(left);
    const uInt chunk_in = *in_n > 0x40000000 ? 0x40000000u : static_cast<uInt>(*in_n);
    const uInt chunk_out = room > 0x40000000 ? 0x40000000u : static_cast<uInt>(room);
    z.next_in = const_cast<Bytef*>(*in);
    z.avail_in = chunk_in;
    z.next_out = *out;
    z.avail_out = chunk_out;
    const int r = inflate(&z, Z_NO_FLUSH);
    const size_t used = chunk_in - z.avail_in, wrote = chunk_out - z.avail_out;
    *in += used;
    *in_n -= used;
    *out += wrote;
    *out_n -= wrote;
    produced_ += wrote;
    if (r == Z_STREAM_END) {
      ended_ = true;
      return produced_ == expected_ ? InflateStep::Restored : InflateStep::Damaged;
    }
    if (r != Z_OK && r != Z_BUF_ERROR) break;  // bad data or check, or a preset dictionary
    if (*in_n == 0) {
      if (!last_input) return InflateStep::NeedInput;
      if (used == 0 && wrote == 0) break;  // cut short
      continue;
    }
    // Input left, and no room or no progress: longer than expected, or stuck.
    if (produced_ == expected_ && used == 0 && wrote == 0) break;
  }
  ended_ = true;
  return InflateStep::Damaged;
}

}  // namespace kelvaro
