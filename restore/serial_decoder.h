// The restore's output in order, and the one serial decoder that writes into it. The decoder
// inflates (our decoder, zlib from the last proven boundary: zstream/inflater.h) into the
// writer's buffers, each filled to the first block boundary past all but its last 64 KiB (or
// half, in a small one), so a stream of tiny blocks costs a write per buffer, not per block,
// and a block that would not fit starts the next buffer instead of going to zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "concurrency/ordered_writer.h"
#include "restore/history.h"
#include "zstream/inflater.h"

namespace kelvaro::pipeline {

// Everything restored so far, as it goes to the writer: its length against the one expected,
// its Adler-32 and its last 32 KiB.
// Output may be promised before it is made (a guess's symbols resolved on the pool): its length
// and last bytes count at once, and it goes to the writer, in order, once made.
class RestoredOutput {
 public:
  // Places for output queued behind a promise: one for each of the writer's buffers.
  bool Prepare(size_t buffers);
  void Begin(OrderedWriter& writer, TaskGroup& group, uint64_t expected);
  // A free buffer of the writer, handing made promises on first; null once the run is
  // cancelled.
  WriteJob* Acquire();
  void Release(WriteJob* job) { writer_->Release(job); }
  // Queues job's Length bytes (adler is their Adler-32) behind what came before; false, with
  // job given back, when the output would pass the expected length (zlib's uncompress refuses
  // that as well).
  bool Queue(WriteJob* job, uint32_t adler);
  // job's Length bytes are being made by maker, submitted to the run's group, which sets *adler
  // to their Adler-32; their last tail_length bytes (the job's own, made already) count now.
  // The caller has checked the length against the expected one.
  void Promise(WriteJob* job, size_t tail_length, const GroupJob& maker, const uint32_t* adler);
  // Hands what is made to the writer, in order; with wait, everything. False when cancelled.
  bool Settle(bool wait);

  uint64_t Total() const { return total_; }
  uint64_t Expected() const { return expected_; }
  uint32_t Adler() const { return adler_; }  // of what is settled
  const History& Recent() const { return history_; }

 private:
  struct Pending {
    WriteJob* Job;
    uint32_t Adler;
    const GroupJob* Maker;  // null: made already
    const uint32_t* MadeAdler;
  };
  void Park(const Pending& pending);

  OrderedWriter* writer_ = nullptr;
  TaskGroup* group_ = nullptr;
  uint64_t expected_ = 0, total_ = 0;
  uint32_t adler_ = 1;
  History history_;
  std::vector<Pending> pending_;  // a ring, sized at Prepare
  size_t pending_head_ = 0, pending_count_ = 0;
};

class SerialDecoder {
 public:
  // Takes the inflater's memory; false when it is short.
  bool Prepare() { return inflater_.Prepare(); }

  // Starts at a block boundary, behind all of output so far, with its history; first_bit bits
  // into the first input's first byte.
  void Start(RestoredOutput& output, unsigned first_bit = 0);
  bool Active() const { return active_; }
  // Output made and not yet queued: it fills the writer's buffer it holds to the brim first.
  size_t Held() const { return open_ != nullptr ? open_->Length : 0; }
  // Forgets a run that ended early; its buffers went back with the writer's.
  void Abandon() {
    open_ = nullptr;
    active_ = false;
  }

  enum class Step { InputUsed, StreamEnd, Failed, Stopped };
  // Decodes in[0, n), the input that follows what it was given before. *used is n unless the
  // final block ends first (StreamEnd: the trailer follows). Failed: bad data, output past the
  // expected length, or the run cancelled. Stopped: at the first block boundary at or past bit
  // stop_bit of in, StopBit() bits into it; what it holds is queued by Stop, and it goes on only
  // from a new Start. in[n, n + ahead) may be given where it is the input the next call begins
  // with: the block that crosses in's end is then decoded whole (Inflater's Reach), and a final
  // block that ends there leaves *used past n.
  Step Decode(const uint8_t* in, size_t n, size_t* used, uint64_t stop_bit = UINT64_MAX,
              size_t ahead = 0);
  uint64_t StopBit() const { return stop_bit_; }
  // After InputUsed: all input so far ends on a block boundary outside the final block.
  bool OnBoundary() const { return inflater_.OnBoundary(); }
  // Queues what it holds and stops; output may follow from elsewhere. False as Decode fails.
  bool Stop();

 private:
  bool QueueOpen();

  Inflater inflater_;
  RestoredOutput* output_ = nullptr;
  WriteJob* open_ = nullptr;
  bool active_ = false;
  uint64_t stop_bit_ = 0;
};

}  // namespace kelvaro::pipeline
