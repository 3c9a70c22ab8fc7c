#include "restore/piece_schedule.h"

#include <algorithm>

#include "zstream/deflate_format.h"
#include "zstream/mark_finder.h"

namespace kelvaro::restore {
namespace {

constexpr uint64_t FirstStretch = uint64_t{8} << 20;
constexpr uint64_t LongestStretch = uint64_t{1} << 30;
// A wasted guess says less about the stream: a header that only looked right, or blocks the
// finder cannot see. The serial decoder takes a shorter stretch after it, longer after each more.
constexpr uint64_t FirstGuessStretch = uint64_t{1} << 20;
// Deflate's worst case, stored blocks, restores to almost exactly its input.
constexpr double LeastOutPerIn = 0.5;
// A guess pays for finding its start, and its first blocks decode with the window unknown.
constexpr size_t LeastGuess = size_t{64} << 10;

}  // namespace

void PieceSchedule::Reset(size_t slot, size_t room, bool side_by_side) {
  slot_ = slot;
  room_ = room;
  side_by_side_ = side_by_side;
  out_per_in_ = FirstOutPerIn;
  serial_left_ = 0;
  stretch_ = FirstStretch;
  guess_stretch_ = FirstGuessStretch;
  doubtful_ = false;
  history_across_marks_ = false;
  marks_clear_ = 0;
}

PieceCut PieceSchedule::Next(const uint8_t* data, size_t n, bool starts_at_mark,
                             bool end_of_stream) {
  const bool alone = WouldRestoreAlone(starts_at_mark);
  const bool guess = WouldGuess(starts_at_mark);
  const size_t limit = std::min(n, slot_);
  // With nothing ever restored on its own, marks do not matter: the serial decoder takes the
  // block across a piece's end with the next piece ahead, and the scan for them is saved.
  if (!side_by_side_) return {limit, false, false, false};
  // Half the room, so that a piece a little denser than the last still fits.
  size_t target = limit;
  if ((alone || guess) && out_per_in_ > 0) {
    const double fits =
        static_cast<double>(room_) / ((guess || history_across_marks_ ? 4 : 2) * out_per_in_);
    if (fits < static_cast<double>(limit)) target = std::max<size_t>(1, static_cast<size_t>(fits));
  }
  // A mark that ends past marks_clear_ starts no earlier than this.
  const size_t scan = marks_clear_ >= StreamMarkBytes ? marks_clear_ - (StreamMarkBytes - 1) : 0;
  PieceCut cut{0, true, alone, guess};
  if (target > scan) {
    const size_t end = LastMarkEnd(data + scan, target - scan);
    cut.Length = end == 0 ? 0 : scan + end;
  }
  if (cut.Length == 0) {
    // None ends inside the target: the first that ends after it.
    const size_t from =
        std::max(target >= StreamMarkBytes ? target - (StreamMarkBytes - 1) : 0, scan);
    const size_t end = from < limit ? FirstMarkEnd(data + from, limit - from) : 0;
    cut.Length = end == 0 ? 0 : from + end;
  }
  // None ends in data[0, limit) when none was found: what the next piece need not scan again.
  const bool none = cut.Length == 0;
  if (cut.Length == 0) {
    // A piece on its own ends where its room does, and restores to the first block boundary
    // after: from its start when that is a mark's end, else from a block start found in it.
    const bool own = alone || guess;
    const size_t most = own ? std::max(target, std::min(limit, LeastGuess)) : limit;
    cut.Length = end_of_stream && n <= most ? n : most;
    cut.EndsAtMark = false;
    cut.Guess = own;
    cut.Alone = false;
  }
  marks_clear_ = none && limit > cut.Length ? limit - cut.Length : 0;
  if (!alone && !guess) serial_left_ -= std::min<uint64_t>(serial_left_, cut.Length);
  return cut;
}

bool PieceSchedule::WouldRestoreAlone(bool starts_at_mark) const {
  return side_by_side_ && starts_at_mark && serial_left_ == 0 && out_per_in_ >= LeastOutPerIn;
}

bool PieceSchedule::WouldGuess(bool starts_at_mark) const {
  return side_by_side_ && !starts_at_mark && serial_left_ == 0 && out_per_in_ >= LeastOutPerIn;
}

void PieceSchedule::Learn(size_t in, size_t out) {
  if (in > 0) out_per_in_ = static_cast<double>(out) / static_cast<double>(in);
}

void PieceSchedule::Adopted(size_t in, size_t out) {
  Learn(in, out);
  stretch_ = FirstStretch;
  guess_stretch_ = FirstGuessStretch;
  doubtful_ = false;
}

void PieceSchedule::Restored(size_t in, size_t out) { Learn(in, out); }

void PieceSchedule::LongBlock() {
  serial_left_ = 0;
  guess_stretch_ = FirstGuessStretch;
}

void PieceSchedule::Wasted(bool guess) {
  uint64_t& stretch = guess ? guess_stretch_ : stretch_;
  serial_left_ = stretch;
  stretch = std::min(stretch * 2, LongestStretch);
  doubtful_ = true;
}

}  // namespace kelvaro::restore
