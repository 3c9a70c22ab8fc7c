#include "concurrency/worker_pool.h"

#include "os/signals.h"

namespace kelvaro::concurrency {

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
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

// One thread is woken per task, and a submitter only when one waits for room: waking every idle
// thread for each task cost the planning thread a fifth of its time on fifteen processors.
void WorkerPool::Submit(Task task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (count_ == QueueCapacity) {
    ++submitters_waiting_;
    room_.wait(lock, [&] { return count_ < QueueCapacity; });
    --submitters_waiting_;
  }
  queue_[(head_ + count_) % QueueCapacity] = task;
  ++count_;
  lock.unlock();
  work_.notify_one();
}

void WorkerPool::Work() {
  const os::SignalsHeld held;  // for good: the main thread takes every signal
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    work_.wait(lock, [&] { return stopping_ || count_ > 0; });
    if (count_ == 0) return;
    const Task task = queue_[head_];
    head_ = (head_ + 1) % QueueCapacity;
    --count_;
    const bool room_awaited = submitters_waiting_ > 0;
    lock.unlock();
    if (room_awaited) room_.notify_one();
    task.Run(task.Job);
  }
}

}  // namespace kelvaro::concurrency
