// The restore's inflater: our own decoder (zstream/deflate_decoder.h) takes every block it can
// prove, and zlib's raw inflate goes on from the last proven boundary, with the window and the
// boundary's bits given to it, wherever the decoder stops: a block cut by the end of the input
// or of the room, or one it does not accept. What comes out, bytes and verdict, is zlib's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zstream/deflate_decoder.h"
#include "zstream/deflate_format.h"
#include "zstream/piece_restore.h"

namespace kelvaro {

class Inflater {
 public:
  using Result = RawInflater::Result;
  using Step = RawInflater::Step;

  // Takes zlib's memory; false when memory is short. The decoder's tables and the window are
  // the object's own.
  bool Prepare() { return zlib_.Prepare(); }
  // What Prepare takes and what the object holds.
  static size_t MemoryBytes() { return RawInflater::MemoryBytes() + sizeof(Inflater); }

  // From a block boundary, with history: the output before it (the last WindowBytes count). A
  // boundary inside a byte is first_bit (0-7) bits into the first input's first byte.
  void Start(const uint8_t* history, size_t history_length, unsigned first_bit = 0);
  // As RawInflater's: inflates the input that follows what was given before into out[0, room).
  // Stopped: at the first block boundary at or past bit stop_bit of in (outside the final
  // block), StopBit() bits into in; Used is the bytes wholly before it. Going on from there takes
  // a Start at that bit.
  Step Inflate(const uint8_t* in, size_t n, uint8_t* out, size_t room,
               uint64_t stop_bit = UINT64_MAX);
  uint64_t StopBit() const { return stop_bit_; }
  // After InputUsed: the input so far ends exactly on a block boundary outside the final block.
  bool OnBoundary() const { return zlib_mode_ ? zlib_.OnBoundary() : fast_boundary_; }
  // The decoder itself, for a piece restored from a guessed start (restore/restore.cpp).
  DeflateDecoder& Decoder() { return decoder_; }

 private:
  // Appends output to the window.
  void Remember(const uint8_t* data, size_t n);

  DeflateDecoder decoder_;
  RawInflater zlib_;
  bool zlib_mode_ = false;
  bool fast_boundary_ = true;
  unsigned first_bit_ = 0;
  uint64_t stop_bit_ = 0;
  size_t window_length_ = 0;
  uint8_t window_[WindowBytes] = {};  // written at construction, as the decoder's tables
};

}  // namespace kelvaro
