#include "concurrency/ordered_writer.h"

#include <functional>
#include <new>

#include "common/check.h"

namespace kelvaro::concurrency {

bool OrderedWriter::Prepare(size_t count, size_t capacity) {
  KELVARO_CHECK(mode_ == Mode::Unprepared);  // prepared once, for good
  storage_ = Buffer(count * capacity);
  if (!storage_) return false;
  capacity_ = capacity;
  try {
    jobs_.assign(count, {});
    free_.reserve(count);
    queue_.assign(count, nullptr);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t k = 0; k < count; ++k) jobs_[k] = {storage_.Data() + k * capacity, capacity, 0, {}};
  mode_ = Mode::OwnBuffers;
  return true;
}

bool OrderedWriter::PrepareQueue(size_t places) {
  KELVARO_CHECK(mode_ == Mode::Unprepared);  // prepared once, for good
  try {
    queue_.assign(places, nullptr);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (places == 0) return false;
  mode_ = Mode::CallersJobs;
  return true;
}

void OrderedWriter::Start(TaskGroup& group, Sink& out) {
  tasks_ = &group;
  out_ = &out;
  free_.clear();
  for (auto& job : jobs_) free_.push_back(&job);
  head_ = queued_ = written_ = 0;
  writing_ = ending_ = false;
  group.Submit(*this);
}

WriteJob* OrderedWriter::Acquire() {
  KELVARO_CHECK(mode_ == Mode::OwnBuffers);
  if (mode_ != Mode::OwnBuffers) return nullptr;
  auto lock = tasks_->Lock();
  if (!tasks_->WaitLocked(lock, [&] { return !free_.empty(); })) return nullptr;
  WriteJob* job = free_.back();
  free_.pop_back();
  job->Length = 0;
  job->Zeros = {};
  return job;
}

WriteJob* OrderedWriter::TryAcquire() {
  KELVARO_CHECK(mode_ == Mode::OwnBuffers);
  if (mode_ != Mode::OwnBuffers) return nullptr;
  auto lock = tasks_->Lock();
  if (free_.empty()) return nullptr;
  WriteJob* job = free_.back();
  free_.pop_back();
  job->Length = 0;
  job->Zeros = {};
  return job;
}

bool OrderedWriter::Owns(const WriteJob* job) const {
  std::less<const WriteJob*> before;
  return !jobs_.empty() && !before(job, jobs_.data()) && before(job, jobs_.data() + jobs_.size());
}

void OrderedWriter::Enqueue(WriteJob* job) {
  {
    auto lock = tasks_->Lock();
    // A job of either mode's own kind, and a place for it: the ring never overwrites one.
    KELVARO_CHECK(job != nullptr && mode_ != Mode::Unprepared);
    KELVARO_CHECK(Owns(job) == (mode_ == Mode::OwnBuffers));
    KELVARO_CHECK(queued_ < queue_.size());
    queue_[(head_ + queued_) % queue_.size()] = job;
    ++queued_;
  }
  tasks_->Notify();
}

void OrderedWriter::Release(WriteJob* job) {
  {
    auto lock = tasks_->Lock();
    // Only a buffer of the writer's own, handed out and not yet back, comes back.
    KELVARO_CHECK(mode_ == Mode::OwnBuffers && Owns(job));
    KELVARO_CHECK(free_.size() < jobs_.size());
    free_.push_back(job);
  }
  tasks_->Notify();
}

size_t OrderedWriter::Written() {
  auto lock = tasks_->Lock();
  return written_;
}

bool OrderedWriter::WaitWritten(size_t count) {
  auto lock = tasks_->Lock();
  return tasks_->WaitLocked(lock, [&] { return written_ >= count; });
}

bool OrderedWriter::Finish() {
  auto lock = tasks_->Lock();
  const bool written = tasks_->WaitLocked(lock, [&] { return queued_ == 0 && !writing_; });
  ending_ = true;
  lock.unlock();
  tasks_->Notify();
  return written;
}

void OrderedWriter::Run() {
  for (;;) {
    WriteJob* job;
    {
      auto lock = tasks_->Lock();
      if (!tasks_->WaitLocked(lock, [&] { return queued_ > 0 || ending_; }) || queued_ == 0) return;
      job = queue_[head_];
      head_ = (head_ + 1) % queue_.size();
      --queued_;
      writing_ = true;
    }
    const bool ok = out_->WriteOwnedKnowing(job->Data, job->Length, job->Zeros);
    {
      auto lock = tasks_->Lock();
      writing_ = false;
      if (ok) ++written_;
      // A job of the caller's own goes back to the caller, which counts Written().
      if (mode_ == Mode::OwnBuffers) free_.push_back(job);
    }
    tasks_->Notify();
    if (!ok) {
      tasks_->Fail(out_->Failure());
      return;
    }
  }
}

}  // namespace kelvaro::concurrency
