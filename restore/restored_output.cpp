#include "restore/restored_output.h"

#include "common/check.h"
#include "common/zero_blocks.h"
#include "zstream/adler32.h"

namespace kelvaro::restore {

bool RestoredOutput::Prepare(size_t buffers) {
  try {
    pending_.resize(buffers);
  } catch (...) {
    return false;
  }
  return true;
}

void RestoredOutput::Start(concurrency::OrderedWriter& writer, concurrency::TaskGroup& group,
                           uint64_t expected) {
  writer_ = &writer;
  group_ = &group;
  expected_ = expected;
  total_ = 0;
  adler_ = Adler32Start;
  history_.Clear();
  pending_head_ = pending_count_ = 0;
}

void RestoredOutput::Park(const Pending& pending) {
  // Every parked job holds one of the writer's buffers, so there is always a place.
  KELVARO_CHECK(pending_count_ < pending_.size());
  pending_[(pending_head_ + pending_count_) % pending_.size()] = pending;
  ++pending_count_;
}

bool RestoredOutput::Settle(bool wait) {
  while (pending_count_ > 0) {
    const Pending& front = pending_[pending_head_];
    if (front.Maker != nullptr && !group_->Finished(*front.Maker)) {
      if (!wait) return true;
      if (!group_->WaitFinished(*front.Maker)) return false;
    }
    const uint32_t adler = front.Maker != nullptr ? *front.MadeAdler : front.Adler;
    adler_ = Adler32Combine(adler_, adler, front.Job->Length);
    writer_->Enqueue(front.Job);
    pending_head_ = (pending_head_ + 1) % pending_.size();
    --pending_count_;
  }
  return true;
}

concurrency::WriteJob* RestoredOutput::Acquire() {
  for (;;) {
    if (!Settle(false)) return nullptr;
    if (pending_count_ == 0) return writer_->Acquire();
    // The parked jobs hold buffers the writer may be waiting for: the oldest promise is awaited
    // rather than a buffer that might never come back.
    if (concurrency::WriteJob* job = writer_->TryAcquire()) return job;
    if (!group_->WaitFinished(*pending_[pending_head_].Maker)) return nullptr;
  }
}

bool RestoredOutput::Queue(concurrency::WriteJob* job, uint32_t adler) {
  if (job->Length > expected_ - total_) {
    writer_->Release(job);
    return false;
  }
  total_ += job->Length;
  history_.Append(job->Data, job->Length);
  if (pending_count_ > 0) {
    Park({job, adler, nullptr, nullptr});
    return true;
  }
  adler_ = Adler32Combine(adler_, adler, job->Length);
  writer_->Enqueue(job);
  return true;
}

bool RestoredOutput::QueueMade(concurrency::WriteJob* job) {
  const uint8_t* data = job->Data;
  const size_t n = job->Length;
  ZeroBlocks& zeros = job->Zeros;
  zeros = {};
  zeros.Start = total_;
  // The blocks of zeros add to the sum without being read twice; the rest is summed in runs.
  uint32_t adler = Adler32Start;
  size_t summed = 0;
  for (size_t k = ZeroBlocks::Lead(total_); k + ZeroBlockBytes <= n; k += ZeroBlockBytes) {
    if (!AllZero(data + k, ZeroBlockBytes)) continue;
    adler = Adler32Zeros(Adler32(adler, data + summed, k - summed), ZeroBlockBytes);
    zeros.Mark(k);
    summed = k + ZeroBlockBytes;
  }
  return Queue(job, Adler32(adler, data + summed, n - summed));
}

void RestoredOutput::Promise(concurrency::WriteJob* job, size_t tail_length,
                             const concurrency::GroupJob& maker, const uint32_t* adler) {
  total_ += job->Length;
  history_.Append(job->Data + job->Length - tail_length, tail_length);
  Park({job, 0, &maker, adler});
}

}  // namespace kelvaro::restore
