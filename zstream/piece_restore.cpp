#include "zstream/piece_restore.h"

#include <zlib.h>

#include <algorithm>

#include "zstream/deflate_format.h"
#include "zstream/inflater.h"
#include "zstream/mark_finder.h"

namespace kelvaro {
namespace {

constexpr size_t StrideBytes = 64 << 10;

}  // namespace

bool ZlibHeaderAccepted(const uint8_t h[2]) {
  if ((h[0] << 8 | h[1]) % 31 != 0) return false;  // header check
  if ((h[0] & 0x0F) != Z_DEFLATED) return false;
  if ((h[0] >> 4) + 8 > 15) return false;  // window size
  return (h[1] & 0x20) == 0;               // a preset dictionary cannot be given
}

PieceOutcome RestorePiece(Inflater& inflater, const uint8_t* in, size_t n, uint8_t* out,
                          size_t room) {
  inflater.Start(nullptr, 0);
  PieceOutcome proven{PieceEnd::Failed, 0, 0};  // up to the last boundary passed
  size_t used = 0, wrote = 0;
  for (;;) {
    // The first mark a stride on: a few calls for a piece of many tiny blocks, and what a
    // failure loses from the last boundary is bounded by the stride.
    const size_t ahead = std::min(StrideBytes, n - used);
    const size_t from = used + (ahead >= StreamMarkBytes ? ahead - (StreamMarkBytes - 1) : 0);
    const size_t mark = FirstMarkEnd(in + from, n - from);
    const size_t stop = mark == 0 ? n : from + mark;
    const RawInflater::Step s = inflater.Inflate(in + used, stop - used, out + wrote, room - wrote);
    used += s.Used;
    wrote += s.Wrote;
    switch (s.End) {
      case RawInflater::Result::StreamEnd:
        return {PieceEnd::StreamEnd, used, wrote};
      case RawInflater::Result::OutputFull:
        if (proven.Consumed > 0) proven.End = PieceEnd::RoomFull;
        return proven;
      case RawInflater::Result::Failed:
      case RawInflater::Result::Stopped:  // asked for no stop
        return proven;
      case RawInflater::Result::InputUsed:
        if (!inflater.OnBoundary()) {
          if (used == n) return proven;
          break;  // a mark inside data
        }
        if (used == n) return {PieceEnd::Boundary, used, wrote};
        proven = {PieceEnd::Failed, used, wrote};
        break;
    }
  }
}

}  // namespace kelvaro
