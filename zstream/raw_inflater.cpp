#include "zstream/raw_inflater.h"

#include <algorithm>

#include "zstream/deflate_format.h"

namespace kelvaro {
namespace {

constexpr size_t MaxChunk = 0x40000000;  // well inside inflate's 32-bit counts
// inflate's state (about 7 KiB in zlib 1.2) and its window, with room to spare; Prepare proves
// the amount is enough.
constexpr size_t InflateMemory = WindowBytes + (24 << 10);

}  // namespace

void* RawInflater::Take(void* self, unsigned items, unsigned size) {
  auto& r = *static_cast<RawInflater*>(self);
  const size_t n = (size_t{items} * size + 15) & ~size_t{15};
  if (n > r.memory_.Size() - r.taken_) return Z_NULL;
  void* p = r.memory_.Data() + r.taken_;
  r.taken_ += n;
  return p;
}

size_t RawInflater::MemoryBytes() { return InflateMemory; }

bool RawInflater::Prepare() {
  if (ready_) return true;
  memory_ = Buffer(InflateMemory);
  if (!memory_) return false;
  z_ = z_stream{};
  z_.zalloc = Take;
  z_.zfree = Give;
  z_.opaque = this;
  if (inflateInit2(&z_, -15) != Z_OK) return false;
  // A dictionary makes inflate take its window now instead of at the first output.
  const Bytef byte = 0;
  ready_ = inflateSetDictionary(&z_, &byte, 1) == Z_OK;
  if (!ready_) inflateEnd(&z_);
  return ready_;
}

RawInflater::~RawInflater() {
  if (ready_) inflateEnd(&z_);
}

void RawInflater::Start(const uint8_t* history, size_t history_length, unsigned prime_bits,
                        unsigned prime_value) {
  inflateReset(&z_);  // keeps the window's memory
  if (history_length > WindowBytes) {
    history += history_length - WindowBytes;
    history_length = WindowBytes;
  }
  if (history_length > 0) inflateSetDictionary(&z_, history, static_cast<uInt>(history_length));
  if (prime_bits > 0)
    inflatePrime(&z_, static_cast<int>(prime_bits),
                 static_cast<int>(prime_value & ((1u << prime_bits) - 1)));
}

RawInflater::Step RawInflater::InflateToBoundary(const uint8_t* in, size_t n, uint8_t* out,
                                                 size_t room, bool* boundary, unsigned* held) {
  const auto chunk_in = static_cast<uInt>(std::min(n, MaxChunk));
  const auto chunk_out = static_cast<uInt>(std::min(room, MaxChunk));
  z_.next_in = const_cast<Bytef*>(in);
  z_.avail_in = chunk_in;
  z_.next_out = out;
  z_.avail_out = chunk_out;
  const int r = inflate(&z_, Z_BLOCK);
  Step step{Result::InputUsed, chunk_in - z_.avail_in, chunk_out - z_.avail_out};
  *boundary = false;
  *held = 0;
  if (r == Z_STREAM_END) {
    step.End = Result::StreamEnd;
  } else if (r != Z_OK && r != Z_BUF_ERROR) {
    step.End = Result::Failed;
  } else if ((z_.data_type & 128) != 0) {  // mode TYPE: at a block boundary
    *boundary = true;
    *held = static_cast<unsigned>(z_.data_type & 63);
    if ((z_.data_type & 64) != 0) step.End = Result::StreamEnd;  // after the final block
  } else if (step.Wrote == room) {
    step.End = Result::OutputFull;
  }
  return step;
}

RawInflater::Step RawInflater::Inflate(const uint8_t* in, size_t n, uint8_t* out, size_t room) {
  Step step{Result::InputUsed, 0, 0};
  for (;;) {
    const auto chunk_in = static_cast<uInt>(std::min(n - step.Used, MaxChunk));
    const auto chunk_out = static_cast<uInt>(std::min(room - step.Wrote, MaxChunk));
    z_.next_in = const_cast<Bytef*>(in + step.Used);
    z_.avail_in = chunk_in;
    z_.next_out = out + step.Wrote;
    z_.avail_out = chunk_out;
    const int r = inflate(&z_, Z_NO_FLUSH);
    step.Used += chunk_in - z_.avail_in;
    step.Wrote += chunk_out - z_.avail_out;
    if (r == Z_STREAM_END) {
      step.End = Result::StreamEnd;
      return step;
    }
    // Z_BUF_ERROR only says that no progress was possible: input or room ran out.
    if (r != Z_OK && r != Z_BUF_ERROR) {
      step.End = Result::Failed;
      return step;
    }
    // Room first: with the input used up inflate may still hold output, or the stream's end;
    // not on a boundary, where another call would only lose the boundary (inflate moves on to
    // the next block's header at every call).
    if (step.Wrote == room && !(step.Used == n && OnBoundary())) {
      step.End = Result::OutputFull;
      return step;
    }
    if (step.Used == n) {
      step.End = Result::InputUsed;
      return step;
    }
  }
}

// data_type after inflate: the count of bits left over, 64 in the final block, 128 when inflate
// waits for the next block's header (its mode is TYPE), 256 in a length or a stored copy.
bool RawInflater::OnBoundary() const { return (z_.data_type & 0x1FF) == 128; }

}  // namespace kelvaro
