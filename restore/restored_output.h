// The restore's output in order, as it goes to the writer, from the pieces restored on their own
// and from the serial decoder alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "concurrency/ordered_writer.h"
#include "concurrency/task_group.h"
#include "restore/history.h"

namespace kelvaro::restore {

// Everything restored so far, as it goes to the writer: its length against the one expected,
// its Adler-32 and its last 32 KiB.
// Output may be promised before it is made (a guess's symbols resolved on the pool): its length
// and last bytes count at once, and it goes to the writer, in order, once made.
class RestoredOutput {
 public:
  // Places for output queued behind a promise: one for each of the writer's buffers.
  bool Prepare(size_t buffers);
  void Start(concurrency::OrderedWriter& writer, concurrency::TaskGroup& group, uint64_t expected);
  // A free buffer of the writer, handing made promises on first; null once the run is
  // cancelled.
  concurrency::WriteJob* Acquire();
  void Release(concurrency::WriteJob* job) { writer_->Release(job); }
  // Queues job's Length bytes (adler is their Adler-32) behind what came before; false, with
  // job given back, when the output would pass the expected length (zlib's uncompress refuses
  // that as well).
  bool Queue(concurrency::WriteJob* job, uint32_t adler);
  // The same for bytes made on this thread, while they are in its cache: their Adler-32, and the
  // whole blocks of zeros among them marked, which the writer then leaves as holes without
  // reading them from here (on many processors, that read slowed the next filling of the buffer
  // more than the marking costs).
  bool QueueMade(concurrency::WriteJob* job);
  // job's Length bytes are being made by maker, submitted to the run's group, which sets *adler
  // to their Adler-32; their last tail_length bytes (the job's own, made already) count now.
  // The caller has checked the length against the expected one.
  void Promise(concurrency::WriteJob* job, size_t tail_length, const concurrency::GroupJob& maker,
               const uint32_t* adler);
  // Hands what is made to the writer, in order; with wait, everything. False when cancelled.
  bool Settle(bool wait);

  uint64_t Total() const { return total_; }
  uint64_t Expected() const { return expected_; }
  uint32_t Adler() const { return adler_; }  // of what is settled
  const History& Recent() const { return history_; }

 private:
  struct Pending {
    concurrency::WriteJob* Job;
    uint32_t Adler;
    const concurrency::GroupJob* Maker;  // null: made already
    const uint32_t* MadeAdler;
  };
  void Park(const Pending& pending);

  concurrency::OrderedWriter* writer_ = nullptr;
  concurrency::TaskGroup* group_ = nullptr;
  uint64_t expected_ = 0, total_ = 0;
  uint32_t adler_ = 1;
  History history_;
  std::vector<Pending> pending_;  // a ring, sized at Prepare
  size_t pending_head_ = 0, pending_count_ = 0;
};

}  // namespace kelvaro::restore
