#include "zstream/inflater.h"

#include <isa-l/igzip_lib.h>

#include <new>

namespace kelvaro {
namespace {

// The header as zlib's inflate judges it with its default 32 KiB window.
bool HeaderAccepted(const uint8_t h[2]) {
  if ((h[0] << 8 | h[1]) % 31 != 0) return false;  // header check
  if ((h[0] & 0x0F) != 8) return false;            // deflate
  if ((h[0] >> 4) + 8 > 15) return false;          // window size
  return (h[1] & 0x20) == 0;                       // a preset dictionary cannot be given
}

}  // namespace

StreamInflater::StreamInflater() : state_(new (std::nothrow) inflate_state) {}

StreamInflater::~StreamInflater() = default;

void StreamInflater::Start(uint64_t expected) {
  isal_inflate_init(state_.get());
  // The header is ours to check; isa-l decodes the deflate data and checks the Adler-32 behind it.
  state_->crc_flag = ISAL_ZLIB_NO_HDR_VER;
  expected_ = expected;
  produced_ = 0;
  header_have_ = 0;
  ended_ = false;
}

InflateStep StreamInflater::Run(const uint8_t** in, size_t* in_n, uint8_t** out, size_t* out_n,
                                bool last_input) {
  if (ended_) return InflateStep::Damaged;
  while (header_have_ < 2 && *in_n > 0) {
    header_[header_have_++] = **in;
    ++*in;
    --*in_n;
  }
  if (header_have_ < 2) {
    if (!last_input) return InflateStep::NeedInput;
    ended_ = true;
    return InflateStep::Damaged;
  }
  if (header_have_ == 2) {
    if (!HeaderAccepted(header_)) {
      ended_ = true;
      return InflateStep::Damaged;
    }
    header_have_ = 3;
  }
  for (;;) {
    // Never more room than the expected length leaves, plus one spare byte: a stream that would
    // write that byte is longer than expected.
    const uint64_t left = expected_ - produced_;
    if (left > 0 && *out_n == 0) return InflateStep::OutputFull;
    uint8_t* target = left == 0 ? &spare_ : *out;
    const size_t room = left == 0 ? 1 : *out_n > left ? static_cast<size_t>(left) + 1 : *out_n;
    const uint32_t chunk_in = *in_n > 0x40000000 ? 0x40000000u : static_cast<uint32_t>(*in_n);
    state_->next_in = const_cast<uint8_t*>(*in);
    state_->avail_in = chunk_in;
    state_->next_out = target;
    state_->avail_out = static_cast<uint32_t>(room);
    const int r = isal_inflate(state_.get());
    const size_t used = chunk_in - state_->avail_in;
    const size_t wrote = room - state_->avail_out;
    *in += used;
    *in_n -= used;
    produced_ += wrote;
    if (left > 0) {
      *out += wrote;
      *out_n -= wrote;
    }
    if (r < 0 || r == ISAL_NEED_DICT || produced_ > expected_) break;
    if (state_->block_state == ISAL_BLOCK_FINISH) {
      ended_ = true;
      return produced_ == expected_ ? InflateStep::Restored : InflateStep::Damaged;
    }
    if (*in_n == 0 && !last_input) return InflateStep::NeedInput;
    // With input or room left and nothing done, the stream cannot go on: cut short or stuck.
    if (wrote == 0 && used == 0) break;
  }
  ended_ = true;
  return InflateStep::Damaged;
}

}  // namespace kelvaro
