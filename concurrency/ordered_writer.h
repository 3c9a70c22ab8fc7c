// The one writer of a run: jobs written to the sink by one task in the order they were queued.
// A failed write fails the run's group; nothing is written after. It is prepared for one of two
// modes, for good: with buffers of its own (OwnBuffers), handed out to fill, written, then handed
// out again (waiting for one to come back is the pipeline's back-pressure); or for the caller's
// jobs (CallersJobs), whose memory the caller reuses once Written() has counted them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/buffer.h"
#include "common/zero_blocks.h"
#include "concurrency/task_group.h"
#include "stream/stream.h"

namespace kelvaro::concurrency {

// A buffer on its way to the sink; the filler sets Length, and may mark the whole blocks of
// zeros it found in it (Zeros, none when handed out).
struct WriteJob {
  uint8_t* Data = nullptr;
  size_t Capacity = 0;
  size_t Length = 0;
  ZeroBlocks Zeros;
};

class OrderedWriter final : private GroupJob {
 public:
  // Either Prepare is called once, for the writer's life (checked).
  // OwnBuffers: takes count buffers of capacity bytes each, once; false when memory is short. The
  // buffers' pages stay with the process from run to run, so filling them costs no page faults.
  bool Prepare(size_t count, size_t capacity);
  // CallersJobs: no buffers; the caller queues its own jobs, at most places of them at once, and
  // may reuse a job once it is written.
  bool PrepareQueue(size_t places);
  size_t Capacity() const { return capacity_; }

  // Starts writing to out as a task of group (a failed write is WriteError, or what out reports
  // through failure()). Every buffer is free at the start.
  void Start(TaskGroup& group, Sink& out);
  // A free buffer with Length 0, waiting for one; null once the group is cancelled, or in the
  // CallersJobs mode, which has none.
  WriteJob* Acquire();
  // The same without waiting: null when none is free.
  WriteJob* TryAcquire();
  // Queues job to be written after every job queued before it.
  void Enqueue(WriteJob* job);
  // Gives job back unwritten: one of the writer's own buffers (OwnBuffers only).
  void Release(WriteJob* job);
  // Jobs written since Start, in the order they were queued; the second with the group's lock
  // held.
  size_t Written();
  size_t WrittenLocked() const { return written_; }
  // Waits until count jobs are written; false when the group was cancelled first.
  bool WaitWritten(size_t count);
  // Waits until every queued job is written, then ends the writing task; true when all was
  // written. After a cancellation it only ends the task. Start must come first.
  bool Finish();

 private:
  void Run() override;
  // Whether job is one of the writer's own buffers.
  bool Owns(const WriteJob* job) const;

  enum class Mode { Unprepared, OwnBuffers, CallersJobs };
  Mode mode_ = Mode::Unprepared;
  Buffer storage_;
  size_t capacity_ = 0;
  std::vector<WriteJob> jobs_;
  // Under the group's lock.
  std::vector<WriteJob*> free_;
  std::vector<WriteJob*> queue_;  // a ring, a place for each job that may be queued at once
  size_t head_ = 0, queued_ = 0;
  size_t written_ = 0;
  bool writing_ = false;  // the task holds a job it is writing
  bool ending_ = false;
  TaskGroup* tasks_ = nullptr;
  Sink* out_ = nullptr;
};

}  // namespace kelvaro::concurrency
