// Rooms of any size cut from one block of memory taken once: compressed pieces wait in them for
// their turn to be written, each holding only what it needs. Taken and given back in any order;
// a room is shortened once its contents are known. For one thread (the run's main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/buffer.h"

namespace kelvaro::concurrency {

class RoomArena {
 public:
  // Every room starts on this boundary, so that copies and the XOR run on whole lines.
  static constexpr size_t Alignment = 64;

  // Takes bytes of memory (rounded down to the alignment) for at most max_rooms rooms at once;
  // false when memory is short. Every room is free afterwards.
  bool Prepare(size_t bytes, size_t max_rooms);
  size_t Size() const { return size_; }
  size_t FreeBytes() const;

  // A room of at least n bytes (n > 0), or null when no free run is that long or max_rooms
  // rooms are out: from the lowest free run that fits.
  uint8_t* Take(size_t n);
  // The same from the top of the highest free run that fits. Rooms of one size taken from the
  // top leave holes of that size between them, which the small rooms taken from the bottom do
  // not break up.
  uint8_t* TakeHigh(size_t n);
  // Keeps the first keep bytes of a room taken with n bytes, gives the rest back.
  void Shorten(uint8_t* room, size_t n, size_t keep);
  // Gives a room taken (or shortened) with n bytes back.
  void Give(uint8_t* room, size_t n);
  // Makes a room of n bytes two: its first `first` bytes (a multiple of the alignment) and the
  // rest, each given back on its own.
  void Split(uint8_t* room, size_t n, size_t first);
  // Every room free again.
  void Reset();
  // True when room lies in the arena.
  bool Holds(const uint8_t* room) const;

 private:
  struct Run {
    size_t At;
    size_t Length;
  };
  void Free(size_t at, size_t length);

  Buffer memory_;
  size_t size_ = 0;
  size_t max_rooms_ = 0;
  size_t rooms_ = 0;
  std::vector<Run> free_;  // by offset, never touching each other; its capacity is fixed
};

}  // namespace kelvaro::concurrency
