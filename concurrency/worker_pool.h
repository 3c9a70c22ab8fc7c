// The run's one pool of threads, made once at start-up and sized to the processors the process
// may use. Its threads never take the run's signals.
//
// A task is a function and the job it works on. The pool copies the task, not the job: the job
// must stay alive until the task has run (TaskGroup's Join is the usual way to know). Tasks start
// in the order they were queued, each on whichever thread is free; one that waits for another
// task keeps its thread while it waits. Submit returns once the task is queued: it blocks only
// while QueueCapacity tasks are queued and not yet taken by a thread, until a thread takes one.
// A caller that may queue more tasks than that must not hold anything those tasks need.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvaro::concurrency {

struct Task {
  void (*Run)(void* job);
  void* Job;
};

class WorkerPool {
 public:
  // Starts up to threads threads; Size() tells how many the system gave.
  explicit WorkerPool(unsigned threads);
  // Runs every task still queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned Size() const { return static_cast<unsigned>(threads_.size()); }
  // Queues a task; waits while the fixed queue is full.
  void Submit(Task task);

  // Tasks queued and not yet taken by a thread; Submit waits beyond this.
  static constexpr size_t QueueCapacity = 64;

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable work_;  // a task queued, or stopping
  std::condition_variable room_;  // a place in the queue freed
  Task queue_[QueueCapacity] = {};
  size_t head_ = 0, count_ = 0;
  size_t submitters_waiting_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kelvaro::concurrency
