#include "concurrency/room_arena.h"

#include <new>

#include "common/check.h"

namespace kelvaro::concurrency {
namespace {

constexpr size_t RoundUp(size_t n) {
  return (n + RoomArena::Alignment - 1) & ~(RoomArena::Alignment - 1);
}

}  // namespace

bool RoomArena::Prepare(size_t bytes, size_t max_rooms) {
  size_ = bytes & ~(Alignment - 1);
  memory_ = Buffer(size_);
  if (!memory_ || max_rooms == 0) return false;
  try {
    // Each room out splits at most one free run in two.
    free_.reserve(max_rooms + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  max_rooms_ = max_rooms;
  Reset();
  return true;
}

size_t RoomArena::FreeBytes() const {
  size_t n = 0;
  for (const Run& run : free_) n += run.Length;
  return n;
}

uint8_t* RoomArena::Take(size_t n) {
  if (n == 0 || rooms_ == max_rooms_ || n > size_) return nullptr;
  n = RoundUp(n);
  // The lowest run that fits: the rooms stay low in the arena, so a run touches only as many of
  // its pages as it needs, and the next run finds them faulted in already.
  size_t best = 0;
  while (best < free_.size() && free_[best].Length < n) ++best;
  if (best == free_.size()) return nullptr;
  const size_t at = free_[best].At;
  if (free_[best].Length == n) {
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
  } else {
    free_[best].At += n;
    free_[best].Length -= n;
  }
  ++rooms_;
  return memory_.Data() + at;
}

uint8_t* RoomArena::TakeHigh(size_t n) {
  if (n == 0 || rooms_ == max_rooms_ || n > size_) return nullptr;
  n = RoundUp(n);
  size_t best = free_.size();
  while (best > 0 && free_[best - 1].Length < n) --best;
  if (best == 0) return nullptr;
  Run& run = free_[best - 1];
  run.Length -= n;
  const size_t at = run.At + run.Length;
  if (run.Length == 0) free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best - 1));
  ++rooms_;
  return memory_.Data() + at;
}

void RoomArena::Shorten(uint8_t* room, size_t n, size_t keep) {
  const size_t from = RoundUp(keep), to = RoundUp(n);
  if (from >= to) return;
  if (from == 0) {
    Give(room, n);
    return;
  }
  Free(static_cast<size_t>(room - memory_.Data()) + from, to - from);
}

void RoomArena::Give(uint8_t* room, size_t n) {
  --rooms_;
  Free(static_cast<size_t>(room - memory_.Data()), RoundUp(n));
}

// The arena keeps no record of where rooms begin, only how many are out: the split is one more.
void RoomArena::Split(uint8_t* room, size_t n, size_t first) {
  KELVARO_CHECK(Holds(room) && first > 0 && first < n && first % Alignment == 0 &&
                rooms_ < max_rooms_);
  static_cast<void>(room);
  static_cast<void>(n);
  static_cast<void>(first);
  ++rooms_;
}

void RoomArena::Reset() {
  rooms_ = 0;
  free_.clear();
  free_.push_back({0, size_});
}

bool RoomArena::Holds(const uint8_t* room) const {
  return room >= memory_.Data() && room < memory_.Data() + size_;
}

void RoomArena::Free(size_t at, size_t length) {
  size_t k = 0;
  while (k < free_.size() && free_[k].At < at) ++k;
  const bool joins_before = k > 0 && free_[k - 1].At + free_[k - 1].Length == at;
  const bool joins_after = k < free_.size() && at + length == free_[k].At;
  if (joins_before && joins_after) {
    free_[k - 1].Length += length + free_[k].Length;
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(k));
  } else if (joins_before) {
    free_[k - 1].Length += length;
  } else if (joins_after) {
    free_[k].At = at;
    free_[k].Length += length;
  } else {
    free_.insert(free_.begin() + static_cast<std::ptrdiff_t>(k), Run{at, length});
  }
}

}  // namespace kelvaro::concurrency
