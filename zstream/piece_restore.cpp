#include "zstream/piece_restore.h"

#include <zlib.h>

#include <new>

namespace kelvaro {
namespace {

constexpr uInt MaxChunk = 0x40000000;

std::unique_ptr<z_stream> RawStream() {
  std::unique_ptr<z_stream> z(new (std::nothrow) z_stream{});
  if (z && inflateInit2(z.get(), -15) != Z_OK) z.reset();
  return z;
}

// inflate's data_type after a Z_BLOCK call: bits left over, 64 in the final block, 128 on a block
// boundary.
bool AtBoundary(const z_stream& z) { return (z.data_type & 0xFF) == 128; }

}  // namespace

bool ZlibHeaderAccepted(const uint8_t h[2]) {
  if ((h[0] << 8 | h[1]) % 31 != 0) return false;  // header check
  if ((h[0] & 0x0F) != Z_DEFLATED) return false;
  if ((h[0] >> 4) + 8 > 15) return false;  // window size
  return (h[1] & 0x20) == 0;               // a preset dictionary cannot be given
}

PieceInflater::PieceInflater() : z_(RawStream()) {}
PieceInflater::~PieceInflater() {
  if (z_) inflateEnd(z_.get());
}

PieceOutcome PieceInflater::Restore(const uint8_t* in, size_t n, uint8_t* out, size_t room) {
  z_stream& z = *z_;
  inflateReset(&z);
  if (n > MaxChunk || room > MaxChunk) return {PieceEnd::Failed, 0, 0};
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(room);
  for (;;) {
    // Z_BLOCK stops at every block boundary, so the position where the input ran out is known.
    const uInt before_in = z.avail_in, before_out = z.avail_out;
    const int r = inflate(&z, Z_BLOCK);
    const size_t consumed = n - z.avail_in, produced = room - z.avail_out;
    if (r == Z_STREAM_END) return {PieceEnd::StreamEnd, consumed, produced};
    if (r != Z_OK && r != Z_BUF_ERROR) return {PieceEnd::Failed, consumed, produced};
    if (z.avail_in == 0) {
      const bool boundary = AtBoundary(z);
      return {boundary ? PieceEnd::Boundary : PieceEnd::Failed, consumed, produced};
    }
    if (z.avail_out == 0 || (before_in == z.avail_in && before_out == z.avail_out))
      return {PieceEnd::Failed, consumed, produced};
  }
}

TailInflater::TailInflater() : z_(RawStream()) {}
TailInflater::~TailInflater() {
  if (z_) inflateEnd(z_.get());
}

void TailInflater::Start(const uint8_t* history, size_t history_length) {
  inflateReset(z_.get());
  if (history_length > 0)
    inflateSetDictionary(z_.get(), history, static_cast<uInt>(history_length));
}

TailInflater::Step TailInflater::Run(const uint8_t** in, size_t* in_n, uint8_t** out, size_t* out_n,
                                     bool last_input) {
  z_stream& z = *z_;
  for (;;) {
    if (*out_n == 0) return Step::OutputFull;
    const uInt chunk_in = *in_n > MaxChunk ? MaxChunk : static_cast<uInt>(*in_n);
    const uInt chunk_out = *out_n > MaxChunk ? MaxChunk : static_cast<uInt>(*out_n);
    z.next_in = const_cast<Bytef*>(*in);
    z.avail_in = chunk_in;
    z.next_out = *out;
    z.avail_out = chunk_out;
    // Z_BLOCK: where the input runs out, data_type tells whether that is a block boundary.
    const int r = inflate(&z, Z_BLOCK);
    const size_t used = chunk_in - z.avail_in, wrote = chunk_out - z.avail_out;
    *in += used;
    *in_n -= used;
    *out += wrote;
    *out_n -= wrote;
    if (r == Z_STREAM_END) return Step::StreamEnd;
    if (r != Z_OK && r != Z_BUF_ERROR) return Step::Failed;
    if (*in_n == 0) {
      if (!last_input) return Step::NeedInput;
      if (used == 0 && wrote == 0) return Step::Failed;  // cut short
      continue;
    }
    if (used == 0 && wrote == 0 && *out_n > 0) return Step::Failed;
  }
}

bool TailInflater::OnBoundary() const { return AtBoundary(*z_); }

}  // namespace kelvaro
