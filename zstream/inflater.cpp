#include "zstream/inflater.h"

#include <algorithm>
#include <cstring>

namespace kelvaro {

void Inflater::Start(const uint8_t* history, size_t history_length, unsigned first_bit) {
  zlib_mode_ = false;
  fast_boundary_ = true;
  first_bit_ = first_bit;
  decoder_.Reset();
  window_length_ = 0;
  Remember(history, history_length);
}

void Inflater::StartInside(const uint8_t* history, size_t history_length, unsigned first_bit,
                           const DeflateDecoder::BlockState& block) {
  Start(history, history_length, first_bit);
  decoder_.EnterBlock(block);
  fast_boundary_ = false;
}

void Inflater::Remember(const uint8_t* data, size_t n) {
  if (n >= WindowBytes) {
    std::memcpy(window_, data + n - WindowBytes, WindowBytes);
    window_length_ = WindowBytes;
    return;
  }
  const size_t keep = std::min(window_length_, WindowBytes - n);
  std::memmove(window_, window_ + window_length_ - keep, keep);
  if (n > 0) std::memcpy(window_ + keep, data, n);
  window_length_ = keep + n;
}

Inflater::Step Inflater::Inflate(const uint8_t* in, size_t n, uint8_t* out, size_t room,
                                 uint64_t stop_bit, const Reach& reach) {
  Step step{Result::InputUsed, 0, 0};
  if (n == 0 && first_bit_ > 0) return step;   // the boundary's byte is still to come
  size_t remembered = 0;                       // out[0, remembered) is in the window already
  uint64_t bit = zlib_mode_ ? 0 : first_bit_;  // where the decoder starts in in[], when it does
  first_bit_ = 0;
  bool reached = false;  // zlib reached a boundary in this call
  bool stop_inside = reach.StopInside;
  const auto remember = [&] {
    Remember(out + remembered, step.Wrote - remembered);
    remembered = step.Wrote;
  };
  for (;;) {
    if (!zlib_mode_) {
      if (bit >= stop_bit && !decoder_.InsideBlock()) {  // a boundary already
        stop_bit_ = bit;
        step.Used = static_cast<size_t>(bit / 8);
        step.End = Result::Stopped;
        return step;
      }
      // With input ahead the decoder may take the block that crosses the input's end, and stops
      // at the boundary after it.
      const size_t ahead = stop_bit == UINT64_MAX ? reach.Ahead : 0;
      const uint64_t end_bit = uint64_t{n} * 8;
      // The decoder counts from out + remembered (zlib's bytes since then included).
      const size_t fill = reach.Fill > remembered ? reach.Fill - remembered : 0;
      // It pauses inside a block at the input's end, or where the room ends; or at the stop.
      const uint64_t pause_bit = stop_inside ? std::min(stop_bit, end_bit) : end_bit;
      const DeflateDecoder::Stop stop = decoder_.DecodeOn(
          in, n + ahead, bit, out + remembered, step.Wrote - remembered, room - remembered, window_,
          window_length_, ahead > 0 ? end_bit : stop_bit, fill, pause_bit);
      step.Wrote = remembered + stop.Wrote;
      remember();
      if (stop.Broken) {
        step.End = Result::Failed;
        return step;
      }
      if (stop.Paused != DeflateDecoder::Stop::Pause::None) {
        fast_boundary_ = false;
        if (stop_inside && stop.Paused == DeflateDecoder::Stop::Pause::Input &&
            stop.Bit >= stop_bit && stop.Bit < end_bit) {
          if (!decoder_.SaveBlock(nullptr)) {
            // Inside a stored block, which has no symbol to stop at: on to the boundary after it.
            stop_inside = false;
            bit = stop.Bit;
            continue;
          }
          stop_bit_ = stop.Bit;  // before a symbol inside a block: a new Start goes on from it
          step.Used = static_cast<size_t>(stop.Bit / 8);
          step.End = Result::Stopped;
          return step;
        }
        if (stop.Bit >= end_bit) {
          step.Used = n;
          first_bit_ = stop.Bit - end_bit;  // 0 where the decoder holds the bits before
        } else {
          step.Used = static_cast<size_t>(stop.Bit / 8);
          first_bit_ = stop.Bit % 8;
        }
        if (stop.Paused == DeflateDecoder::Stop::Pause::Room) step.End = Result::OutputFull;
        return step;
      }
      if (!stop.Final && stop.Bit >= stop_bit) {
        stop_bit_ = stop.Bit;
        step.Used = static_cast<size_t>(stop.Bit / 8);
        step.End = Result::Stopped;
        return step;
      }
      if (stop.Final) {
        step.Used = static_cast<size_t>((stop.Bit + 7) / 8);
        step.End = Result::StreamEnd;
        return step;
      }
      if (stop.Bit == end_bit) {
        step.Used = n;
        // As zlib, which leaves its boundary state at a call that neither brings input nor
        // reaches a boundary.
        fast_boundary_ = n > 0 || reached;
        return step;
      }
      if (stop.Bit > end_bit) {  // a block taken past the input's end, from the input ahead
        step.Used = n;
        first_bit_ = stop.Bit - end_bit;
        fast_boundary_ = false;
        return step;
      }
      if (step.Wrote >= reach.Fill) {
        // The rest in the next room, from this boundary, rather than zlib's into what is left.
        step.Used = static_cast<size_t>(stop.Bit / 8);
        first_bit_ = stop.Bit % 8;
        step.End = Result::OutputFull;
        return step;
      }
      // zlib from the boundary: the window, then the rest of the boundary's byte.
      const auto byte = static_cast<size_t>(stop.Bit / 8);
      const auto offset = static_cast<unsigned>(stop.Bit % 8);
      zlib_.Start(window_, window_length_, offset > 0 ? 8 - offset : 0,
                  offset > 0 ? in[byte] >> offset : 0);
      step.Used = byte + (offset > 0 ? 1 : 0);
      zlib_mode_ = true;
    }
    bool boundary;
    unsigned held;
    const Step z = zlib_.InflateToBoundary(in + step.Used, n - step.Used, out + step.Wrote,
                                           room - step.Wrote, &boundary, &held);
    step.Used += z.Used;
    step.Wrote += z.Wrote;
    if (z.End == Result::Failed) {
      step.End = Result::Failed;
      return step;
    }
    if (boundary && uint64_t{held} <= uint64_t{step.Used} * 8) {
      // A boundary in this input: the final block's end, or the decoder goes on from it.
      const uint64_t at = uint64_t{step.Used} * 8 - held;
      if (z.End == Result::StreamEnd) {
        remember();
        step.Used = static_cast<size_t>((at + 7) / 8);
        step.End = Result::StreamEnd;
        return step;
      }
      if (at >= stop_bit) {
        remember();
        stop_bit_ = at;
        step.Used = static_cast<size_t>(at / 8);
        step.End = Result::Stopped;
        return step;
      }
      zlib_mode_ = false;
      bit = at;
      reached = true;
      continue;
    }
    if (z.End == Result::StreamEnd) {  // after a boundary before this input
      remember();
      step.End = Result::StreamEnd;
      return step;
    }
    if (step.Wrote == room && !boundary) {
      remember();
      step.End = Result::OutputFull;
      return step;
    }
    if (step.Used == n && !boundary) {
      remember();
      return step;
    }
    if (boundary && step.Used == n && z.Used == 0 && z.Wrote == 0) {
      remember();  // before this input and nothing more to take
      return step;
    }
  }
}

}  // namespace kelvaro
