#include "concurrency/worker_pool.h"

#include "os/signals.h"

namespace kelvaro::pipeline {

WorkerPool::WorkerPool(unsigned threads) {
  // A new thread starts with its creator's mask: created with the signals held, it can never take
  // one (and run the clean-up beside the main thread) before it holds them itself.
  const os::SignalsHeld held;
  try {
    threads_.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { Work(); });
  } catch (...) {  // no more threads (or memory for them): the pool is smaller
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(Task task) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return count_ < QueueCapacity; });
  queue_[(head_ + count_) % QueueCapacity] = task;
  ++count_;
  lock.unlock();
  changed_.notify_all();
}

void WorkerPool::Work() {
  const os::SignalsHeld held;  // for good: the main thread takes every signal
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || count_ > 0; });
    if (count_ == 0) return;
    const Task task = queue_[head_];
    head_ = (head_ + 1) % QueueCapacity;
    --count_;
    lock.unlock();
    changed_.notify_all();
    task.Run(task.Job);
  }
}

}  // namespace kelvaro::pipeline
