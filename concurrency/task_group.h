// The tasks of one run on the pool: how many are queued or running, the first failure (which
// cancels the rest), and the join that must come before the storage they use goes away.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "concurrency/worker_pool.h"
#include "stream/status.h"

namespace kelvaro::concurrency {

class TaskGroup;

// Work that runs on the pool as one of a group. A job carries what it works on; it may be
// submitted again once it has finished.
class GroupJob {
 public:
  virtual void Run() = 0;  // on a pool thread; checks Cancelled() where it waits or loops

 protected:
  ~GroupJob() = default;
  // From Run(): fails (and so cancels) the group the job was submitted to.
  void FailGroup(PayloadStatus status);

 private:
  friend class TaskGroup;
  TaskGroup* group_ = nullptr;
  bool finished_ = true;  // under the group's lock
};

class TaskGroup {
 public:
  explicit TaskGroup(WorkerPool& pool) : pool_(pool) {}
  // Cancels and joins: no job may outlive the storage it refers to.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues job on the pool; blocks while the pool's queue is full. job must stay alive until it
  // has finished (Finished, WaitFinished or Join).
  void Submit(GroupJob& job);

  // The first failure is the group's; it cancels the group.
  void Fail(PayloadStatus status);
  void Cancel();
  bool Cancelled();
  PayloadStatus Failure();  // Done unless a job or the caller failed

  bool Finished(const GroupJob& job);
  // Waits until job has finished or the group is cancelled; true when it has finished.
  bool WaitFinished(const GroupJob& job);
  // Waits until ready() holds or the group is cancelled; ready() is called with the group's lock
  // held. True when ready() held.
  template <class Ready>
  bool WaitUntil(Ready ready) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return cancelled_ || ready(); });
    return !cancelled_;
  }
  // The same with the group's lock already held by lock.
  template <class Ready>
  bool WaitLocked(std::unique_lock<std::mutex>& lock, Ready ready) {
    changed_.wait(lock, [&] { return cancelled_ || ready(); });
    return !cancelled_;
  }
  // For state shared with the jobs: change it under Lock(), then Notify() the waiters.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex_); }
  void Notify() { changed_.notify_all(); }
  // With the lock held (inside WaitUntil's ready, or under Lock()).
  bool CancelledLocked() const { return cancelled_; }
  bool FinishedLocked(const GroupJob& job) const { return job.finished_; }

  // Waits until no job of the group is queued or running.
  void Join();

 private:
  static void RunJob(void* job);

  WorkerPool& pool_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t active_ = 0;
  bool cancelled_ = false;
  PayloadStatus failure_ = PayloadStatus::Done;
};

}  // namespace kelvaro::concurrency
