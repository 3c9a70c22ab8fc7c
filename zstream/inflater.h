// The restore's inflater: our own decoder (zstream/deflate_decoder.h) takes every block it can
// prove, pausing inside a block where the input or the room ends and going on in the next call,
// and zlib's raw inflate goes on from the last proven boundary, with the window and the
// boundary's bits given to it, wherever the decoder stops before a block: one it does not
// accept, or one whose header the input cuts. What comes out, bytes and verdict, is zlib's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zstream/deflate_decoder.h"
#include "zstream/deflate_format.h"
#include "zstream/raw_inflater.h"

namespace kelvaro {

// Where a call may go beyond what zlib's inflate does with the same input and room, so that the
// serial restore's inputs and buffers end where it suits it: by default, nowhere.
struct InflateReach {
  // in[n, n + Ahead) is the input the next call begins with: a block that ends there is taken
  // whole, or a longer one up to its first symbol past n (Used is n, and the next call starts
  // after it; at the stream's end Used may pass n). Only without a stop_bit.
  size_t Ahead = 0;
  // The call ends OutputFull at a block boundary short of the room: the first where out holds
  // Fill bytes or more. A block the room cannot hold is decoded up to the room's end, and goes on
  // in the next room.
  size_t Fill = SIZE_MAX;
  // With a stop_bit, our decoder stops inside a block of codes too: before its first symbol at or
  // past the stop bit (StoppedInside() then), where a piece decoded from there can take over. In
  // a stored block it goes on to the boundary after it.
  bool StopInside = false;
};

class Inflater {
 public:
  using Result = RawInflater::Result;
  using Step = RawInflater::Step;
  using Reach = InflateReach;

  // Takes zlib's memory; false when memory is short. The decoder's tables and the window are
  // the object's own.
  bool Prepare() { return zlib_.Prepare(); }
  // What Prepare takes and what the object holds.
  static size_t MemoryBytes() { return RawInflater::MemoryBytes() + sizeof(Inflater); }

  // From a block boundary, with history: the output before it (the last WindowBytes count). A
  // boundary inside a byte is first_bit (0-7) bits into the first input's first byte.
  void Start(const uint8_t* history, size_t history_length, unsigned first_bit = 0);
  // As Start, but inside a block of codes, before one of its symbols (DeflateDecoder::EnterBlock).
  void StartInside(const uint8_t* history, size_t history_length, unsigned first_bit,
                   const DeflateDecoder::BlockState& block);
  // As RawInflater's: inflates the input that follows what was given before into out[0, room).
  // Stopped: at the first block boundary at or past bit stop_bit of in (outside the final
  // block), StopBit() bits into in; Used is the bytes wholly before it. Going on from there takes
  // a Start at that bit. OutputFull short of the room only as reach allows.
  Step Inflate(const uint8_t* in, size_t n, uint8_t* out, size_t room,
               uint64_t stop_bit = UINT64_MAX, const Reach& reach = Reach());
  uint64_t StopBit() const { return stop_bit_; }
  // After Stopped, or paused at the input's end: inside a block of our decoder's, not at a
  // boundary.
  bool StoppedInside() const { return !zlib_mode_ && decoder_.InsideBlock(); }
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
  uint64_t first_bit_ = 0;  // where the decoder starts in the next input: past 7 after an Ahead
  uint64_t stop_bit_ = 0;
  size_t window_length_ = 0;
  uint8_t window_[WindowBytes] = {};  // written at construction, as the decoder's tables
};

}  // namespace kelvaro
