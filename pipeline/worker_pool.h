// The run's one pool of threads, made once at start-up and sized to the processors the process
// may use. Its threads never take the run's signals.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvaro::pipeline {

struct Task {
  void (*Run)(void* context, size_t argument);
  void* Context;
  size_t Argument;
};

class WorkerPool {
 public:
  // Starts up to threads threads; Size() tells how many the system gave.
  explicit WorkerPool(unsigned threads);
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
  std::condition_variable changed_;
  Task queue_[QueueCapacity] = {};
  size_t head_ = 0, count_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kelvaro::pipeline
