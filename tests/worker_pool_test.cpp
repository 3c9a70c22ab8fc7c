// The pool the whole run shares: every task queued runs, Submit waits only while the queue is
// full and goes on once a thread takes a task, and destroying the pool runs what is queued and
// joins its threads, so no task outlives the pool.
#include "concurrency/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelvaro {
namespace {

// Holds the tasks that wait on it until it is opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  std::atomic<int> ran{0};

  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      opened = true;
    }
    opened_cv.notify_all();
  }
  static void Pass(void* job) {
    auto& gate = *static_cast<Gate*>(job);
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.opened_cv.wait(lock, [&] { return gate.opened; });
    gate.ran.fetch_add(1);
  }
};

void Count(void* job) { static_cast<std::atomic<int>*>(job)->fetch_add(1); }

TEST(WorkerPool, EveryTaskRunsOnSomeThread) {
  std::atomic<int> count{0};
  {
    concurrency::WorkerPool pool(4);
    ASSERT_EQ(pool.Size(), 4u);
    for (int k = 0; k < 1000; ++k) pool.Submit(concurrency::Task{Count, &count});
  }
  EXPECT_EQ(count.load(), 1000);
}

TEST(WorkerPool, SubmitWaitsWhileTheQueueIsFullAndGoesOnWhenATaskIsTaken) {
  Gate gate;
  {
    concurrency::WorkerPool pool(1);
    // One task holds the only thread; the queue then fills up behind it without waiting.
    pool.Submit(concurrency::Task{Gate::Pass, &gate});
    for (size_t k = 0; k < concurrency::WorkerPool::QueueCapacity; ++k)
      pool.Submit(concurrency::Task{Gate::Pass, &gate});
    std::atomic<bool> returned{false};
    std::thread late([&] {
      pool.Submit(concurrency::Task{Gate::Pass, &gate});
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load()) << "Submit returned with the queue full";
    EXPECT_EQ(gate.ran.load(), 0);
    gate.Open();
    late.join();
    EXPECT_TRUE(returned.load());
  }
  // Not one was lost or run twice by the full ring.
  EXPECT_EQ(gate.ran.load(), static_cast<int>(concurrency::WorkerPool::QueueCapacity) + 2);
}

TEST(WorkerPool, DestructionRunsWhatIsQueuedAndJoins) {
  Gate gate;
  std::thread opener;
  {
    concurrency::WorkerPool pool(2);
    for (int k = 0; k < 40; ++k) pool.Submit(concurrency::Task{Gate::Pass, &gate});
    // Opened while the destructor waits: it must still run every task before it returns.
    opener = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      gate.Open();
    });
  }
  EXPECT_EQ(gate.ran.load(), 40);
  opener.join();
}

}  // namespace
}  // namespace kelvaro
