#include "restore/serial_decoder.h"

#include <algorithm>

namespace kelvaro::restore {
namespace {

// What a buffer of the writer keeps for the block that crosses its fill: blocks that make less
// than this never go to zlib for the room (a piece of ours makes exactly the fill, 2 MiB).
constexpr size_t FillSlack = size_t{64} << 10;

}  // namespace

void SerialDecoder::Start(RestoredOutput& output, unsigned first_bit) {
  output_ = &output;
  inflater_.Start(output.Recent().Data(), output.Recent().Length(), first_bit);
  open_ = nullptr;
  active_ = true;
}

void SerialDecoder::StartInside(RestoredOutput& output, unsigned first_bit,
                                const DeflateDecoder::BlockState& block) {
  output_ = &output;
  inflater_.StartInside(output.Recent().Data(), output.Recent().Length(), first_bit, block);
  open_ = nullptr;
  active_ = true;
}

bool SerialDecoder::QueueOpen() {
  concurrency::WriteJob* job = open_;
  open_ = nullptr;
  if (job == nullptr) return true;
  if (job->Length == 0) {
    output_->Release(job);
    return true;
  }
  return output_->QueueMade(job);
}

SerialDecoder::Result SerialDecoder::Decode(const uint8_t* in, size_t n, size_t* used,
                                            uint64_t stop_bit, size_t ahead, bool inside) {
  *used = 0;
  for (;;) {
    if (open_ == nullptr && (open_ = output_->Acquire()) == nullptr) return Result::Failed;
    const uint64_t done = uint64_t{*used} * 8;
    // A buffer ends at a block boundary once it is nearly full; a block that outgrows it goes on
    // in the next one.
    const size_t held = open_->Length;
    const size_t fill = open_->Capacity - std::min(FillSlack, open_->Capacity / 2);
    Inflater::Reach reach;
    reach.Ahead = ahead;
    reach.Fill = fill > held ? fill - held : 0;
    reach.StopInside = inside;
    // No stop stays none: only then does the inflater read ahead.
    const uint64_t stop = stop_bit == UINT64_MAX ? UINT64_MAX
                          : stop_bit > done      ? stop_bit - done
                                                 : 0;
    const Inflater::Step s = inflater_.Inflate(in + *used, n - *used, open_->Data + held,
                                               open_->Capacity - held, stop, reach);
    *used += s.Used;
    open_->Length += s.Wrote;
    switch (s.End) {
      case Inflater::Result::Stopped:
        stop_bit_ = done + inflater_.StopBit();
        return Result::Stopped;
      case Inflater::Result::InputUsed:
        return Result::InputUsed;
      case Inflater::Result::OutputFull:
        if (!QueueOpen()) return Result::Failed;
        break;
      case Inflater::Result::StreamEnd:
        active_ = false;
        return QueueOpen() ? Result::StreamEnd : Result::Failed;
      case Inflater::Result::Failed:
        return Result::Failed;
    }
  }
}

bool SerialDecoder::Leave() {
  active_ = false;
  return QueueOpen();
}

}  // namespace kelvaro::restore
