#include "restore/serial_decoder.h"

#include "zstream/adler32.h"

namespace kelvaro::pipeline {

void RestoredOutput::Begin(OrderedWriter& writer, uint64_t expected) {
  writer_ = &writer;
  expected_ = expected;
  total_ = 0;
  adler_ = Adler32Start;
  history_.Clear();
}

bool RestoredOutput::Queue(WriteJob* job, uint32_t adler) {
  if (job->Length > expected_ - total_) {
    writer_->Release(job);
    return false;
  }
  total_ += job->Length;
  adler_ = Adler32Combine(adler_, adler, job->Length);
  history_.Append(job->Data, job->Length);
  writer_->Enqueue(job);
  return true;
}

void SerialDecoder::Start(RestoredOutput& output, unsigned first_bit) {
  output_ = &output;
  inflater_.Start(output.Recent().Data(), output.Recent().Length(), first_bit);
  open_ = nullptr;
  active_ = true;
}

bool SerialDecoder::QueueOpen() {
  WriteJob* job = open_;
  open_ = nullptr;
  if (job == nullptr) return true;
  if (job->Length == 0) {
    output_->Release(job);
    return true;
  }
  return output_->Queue(job, Adler32(Adler32Start, job->Data, job->Length));
}

SerialDecoder::Step SerialDecoder::Decode(const uint8_t* in, size_t n, size_t* used,
                                          uint64_t stop_bit) {
  *used = 0;
  for (;;) {
    if (open_ == nullptr && (open_ = output_->Acquire()) == nullptr) return Step::Failed;
    const uint64_t done = uint64_t{*used} * 8;
    const Inflater::Step s =
        inflater_.Inflate(in + *used, n - *used, open_->Data + open_->Length,
                          open_->Capacity - open_->Length, stop_bit > done ? stop_bit - done : 0);
    *used += s.Used;
    open_->Length += s.Wrote;
    switch (s.End) {
      case Inflater::Result::Stopped:
        stop_bit_ = done + inflater_.StopBit();
        return Step::Stopped;
      case Inflater::Result::InputUsed:
        return Step::InputUsed;
      case Inflater::Result::OutputFull:
        if (!QueueOpen()) return Step::Failed;
        break;
      case Inflater::Result::StreamEnd:
        active_ = false;
        return QueueOpen() ? Step::StreamEnd : Step::Failed;
      case Inflater::Result::Failed:
        return Step::Failed;
    }
  }
}

bool SerialDecoder::Stop() {
  active_ = false;
  return QueueOpen();
}

}  // namespace kelvaro::pipeline
