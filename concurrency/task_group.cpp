#include "concurrency/task_group.h"

namespace kelvaro::concurrency {

TaskGroup::~TaskGroup() {
  Cancel();
  Join();
}

void TaskGroup::Submit(GroupJob& job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job.group_ = this;
    job.finished_ = false;
    ++active_;
  }
  pool_.Submit(Task{RunJob, &job});
}

void TaskGroup::RunJob(void* p) {
  auto& job = *static_cast<GroupJob*>(p);
  job.Run();
  TaskGroup& group = *job.group_;
  // Nothing of the job or the group is touched once the lock is let go: a waiter may free both.
  std::lock_guard<std::mutex> lock(group.mutex_);
  job.finished_ = true;
  --group.active_;
  group.changed_.notify_all();
}

void GroupJob::FailGroup(PayloadStatus status) { group_->Fail(status); }

void TaskGroup::Fail(PayloadStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_ == PayloadStatus::Done) failure_ = status;
  cancelled_ = true;
  changed_.notify_all();
}

void TaskGroup::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  changed_.notify_all();
}

bool TaskGroup::Cancelled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

PayloadStatus TaskGroup::Failure() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

bool TaskGroup::Finished(const GroupJob& job) {
  std::lock_guard<std::mutex> lock(mutex_);
  return job.finished_;
}

bool TaskGroup::WaitFinished(const GroupJob& job) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return cancelled_ || job.finished_; });
  return job.finished_;
}

void TaskGroup::Join() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return active_ == 0; });
}

}  // namespace kelvaro::concurrency
