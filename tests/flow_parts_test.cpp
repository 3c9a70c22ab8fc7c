// The flows' shared parts on their own: the ordered writer must deliver every byte in the
// order queued through a fixed set of buffers and stop at the first failed write, the task group
// must join every job before its storage goes, and the keystream wrappers must give the same
// bytes as one XOR over the whole payload however it is split, and refuse to pass the payload
// limit. Every direction of the run relies on these.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "cipher/keystream.h"
#include "concurrency/ordered_writer.h"
#include "concurrency/room_arena.h"
#include "concurrency/task_group.h"

namespace kelvaro {
namespace {

// A sink that takes a given number of writes, then fails.
class FailingSink final : public Sink {
 public:
  explicit FailingSink(size_t ok_writes) : left_(ok_writes) {}
  bool Write(const uint8_t* data, size_t n) override {
    if (left_ == 0) return false;
    --left_;
    Bytes.insert(Bytes.end(), data, data + n);
    return true;
  }
  std::vector<uint8_t> Bytes;

 private:
  size_t left_;
};

TEST(OrderedWriter, WritesEveryJobInQueueOrderThroughFewBuffers) {
  concurrency::WorkerPool pool(3);
  concurrency::OrderedWriter writer;
  ASSERT_TRUE(writer.Prepare(3, 1000));
  MemorySink sink;
  std::vector<uint8_t> expected;
  {
    concurrency::TaskGroup group(pool);
    writer.Start(group, sink);
    // Far more jobs than buffers: each Acquire waits for the writer to give one back.
    for (size_t k = 0; k < 500; ++k) {
      concurrency::WriteJob* job = writer.Acquire();
      ASSERT_NE(job, nullptr);
      job->Length = k % 1000;
      for (size_t i = 0; i < job->Length; ++i) job->Data[i] = static_cast<uint8_t>(k + i);
      expected.insert(expected.end(), job->Data, job->Data + job->Length);
      writer.Enqueue(job);
    }
    EXPECT_TRUE(writer.Finish());
    EXPECT_EQ(group.Failure(), PayloadStatus::Done);
  }
  EXPECT_TRUE(sink.Bytes == expected);
}

TEST(OrderedWriter, FirstFailedWriteFailsTheGroupAndStopsWriting) {
  concurrency::WorkerPool pool(2);
  concurrency::OrderedWriter writer;
  ASSERT_TRUE(writer.Prepare(2, 16));
  FailingSink sink(3);
  concurrency::TaskGroup group(pool);
  writer.Start(group, sink);
  size_t queued = 0;
  for (; queued < 100; ++queued) {
    concurrency::WriteJob* job = writer.Acquire();
    if (job == nullptr) break;  // the group was cancelled by the failure
    job->Length = 16;
    std::memset(job->Data, static_cast<int>(queued), 16);
    writer.Enqueue(job);
  }
  EXPECT_LT(queued, 100u);
  EXPECT_FALSE(writer.Finish());
  group.Join();
  EXPECT_EQ(group.Failure(), PayloadStatus::WriteError);
  EXPECT_EQ(sink.Bytes.size(), 3u * 16);
}

// Jobs of the caller's own: the caller reuses one's memory only once Written() has counted it, and
// must find every byte in order.
TEST(OrderedWriter, CountsTheCallersOwnJobsAsTheyAreWritten) {
  concurrency::WorkerPool pool(3);
  concurrency::OrderedWriter writer;
  ASSERT_TRUE(writer.PrepareQueue(4));
  MemorySink sink;
  std::vector<concurrency::WriteJob> jobs(4);
  std::vector<std::vector<uint8_t>> memory(4, std::vector<uint8_t>(64));
  std::vector<uint8_t> expected;
  {
    concurrency::TaskGroup group(pool);
    writer.Start(group, sink);
    for (size_t k = 0; k < 200; ++k) {
      // Job k reuses the memory of job k - 4, which must be written by now.
      if (k >= 4) {
        ASSERT_TRUE(writer.WaitWritten(k - 3));
      }
      EXPECT_GE(writer.Written(), k >= 4 ? k - 3 : 0);
      std::vector<uint8_t>& m = memory[k % 4];
      for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(k * 7 + i);
      jobs[k % 4] = {m.data(), m.size(), 1 + k % m.size(), {}};
      expected.insert(expected.end(), m.begin(), m.begin() + static_cast<long>(1 + k % m.size()));
      writer.Enqueue(&jobs[k % 4]);
    }
    EXPECT_TRUE(writer.Finish());
    EXPECT_EQ(writer.Written(), 200u);
  }
  EXPECT_TRUE(sink.Bytes == expected);
}

// Rooms never overlap, whatever order they are taken (from either end), shortened and given back
// in, and every byte given back can be had again: once all are back, one room spans the whole
// arena.
TEST(RoomArena, RoomsNeverOverlapAndComeBackWhole) {
  concurrency::RoomArena arena;
  ASSERT_TRUE(arena.Prepare(64 * 1024, 16));
  const size_t size = arena.Size();
  struct Held {
    uint8_t* at;
    size_t n;
  };
  std::vector<Held> held;
  std::mt19937 rng(7);
  auto next = [&] { return static_cast<uint32_t>(rng()); };
  for (int step = 0; step < 3000; ++step) {
    const uint32_t r = next() >> 8;
    if (held.size() < 16 && r % 3 != 0) {
      const size_t n = 1 + (next() >> 8) % 9000;
      uint8_t* at = r % 2 == 0 ? arena.Take(n) : arena.TakeHigh(n);
      if (at == nullptr) continue;  // too fragmented or too full just now
      ASSERT_TRUE(arena.Holds(at) && arena.Holds(at + n - 1));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(at) % concurrency::RoomArena::Alignment, 0u);
      held.push_back({at, n});
    } else if (!held.empty()) {
      const size_t k = (next() >> 8) % held.size();
      if (r % 2 == 0 && held[k].n > 1) {
        const size_t keep = 1 + (next() >> 8) % held[k].n;
        arena.Shorten(held[k].at, held[k].n, keep);
        held[k].n = keep;
        continue;
      }
      arena.Give(held[k].at, held[k].n);
      held.erase(held.begin() + static_cast<long>(k));
    }
    // No two rooms share a byte.
    std::vector<Held> sorted = held;
    std::sort(sorted.begin(), sorted.end(),
              [](const Held& a, const Held& b) { return a.at < b.at; });
    for (size_t i = 1; i < sorted.size(); ++i)
      ASSERT_GE(sorted[i].at, sorted[i - 1].at + sorted[i - 1].n) << "step " << step;
  }
  for (const Held& h : held) arena.Give(h.at, h.n);
  EXPECT_EQ(arena.FreeBytes(), size);
  uint8_t* whole = arena.Take(size);
  EXPECT_NE(whole, nullptr);
}

// The two ends: small rooms from the bottom, large ones from the top, and a large room given
// back between two others is a hole a room of its size fills again.
TEST(RoomArena, LargeRoomsFromTheTopLeaveHolesOfTheirSize) {
  concurrency::RoomArena arena;
  ASSERT_TRUE(arena.Prepare(64 * 1024, 16));
  uint8_t* base = arena.Take(64);
  arena.Give(base, 64);
  uint8_t* a = arena.TakeHigh(8192);
  uint8_t* b = arena.TakeHigh(8192);
  uint8_t* c = arena.TakeHigh(8192);
  EXPECT_EQ(a, base + 64 * 1024 - 8192);
  EXPECT_EQ(b, a - 8192);
  EXPECT_EQ(c, b - 8192);
  uint8_t* small = arena.Take(100);
  EXPECT_EQ(small, base);
  arena.Give(b, 8192);
  EXPECT_EQ(arena.TakeHigh(8192), b);
  // Below the three: 40 KiB, the small room's 128 bytes (rounded up) taken; leave 4 KiB of it.
  EXPECT_EQ(arena.Take(40 * 1024 - 128 - 4096), base + 128);
  EXPECT_EQ(arena.TakeHigh(8192), nullptr);
  EXPECT_EQ(arena.TakeHigh(4096), base + 40 * 1024 - 4096);
}

struct CountJob final : concurrency::GroupJob {
  std::atomic<int>* Count = nullptr;
  void Run() override { Count->fetch_add(1); }
};

TEST(TaskGroup, JoinWaitsForEveryJobAndTheFirstFailureWins) {
  concurrency::WorkerPool pool(4);
  std::atomic<int> count{0};
  std::vector<CountJob> jobs(concurrency::WorkerPool::QueueCapacity * 3);
  concurrency::TaskGroup group(pool);
  for (auto& job : jobs) {
    job.Count = &count;
    group.Submit(job);  // blocks while the pool's queue is full
  }
  group.Join();
  EXPECT_EQ(count.load(), static_cast<int>(jobs.size()));
  for (auto& job : jobs) EXPECT_TRUE(group.Finished(job));
  group.Fail(PayloadStatus::ReadError);
  group.Fail(PayloadStatus::WriteError);
  EXPECT_EQ(group.Failure(), PayloadStatus::ReadError);
  EXPECT_TRUE(group.Cancelled());
}

SealContext SealFor(uint32_t nonce) {
  const uint32_t key[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  SealContext seal;
  SealInit(seal, key, nonce);
  return seal;
}

TEST(Keystream, AnySplitGivesTheWholeXorAndTheLimitHolds) {
  std::vector<uint8_t> plain(3 * 4096 + 777);
  std::iota(plain.begin(), plain.end(), uint8_t{0});
  std::vector<uint8_t> whole = plain;
  SealContext reference = SealFor(0x13579bdf);
  SealXor(reference, whole.data(), static_cast<uint32_t>(whole.size()), 0);

  for (size_t split : {size_t{1}, size_t{255}, size_t{4096}, size_t{5000}}) {
    SCOPED_TRACE(split);
    SealContext seal = SealFor(0x13579bdf);
    MemorySink out;
    KeystreamSink sink(out, seal, UINT64_MAX);
    for (size_t at = 0; at < plain.size(); at += split) {
      const size_t n = std::min(split, plain.size() - at);
      std::vector<uint8_t> piece(plain.begin() + at, plain.begin() + at + n);
      // Owned and copied writes alternate: both must move the same offset.
      ASSERT_TRUE(at / split % 2 ? sink.Write(piece.data(), n) : sink.WriteOwned(piece.data(), n));
    }
    EXPECT_TRUE(out.Bytes == whole);

    SealContext seal2 = SealFor(0x13579bdf);
    MemorySource in(whole.data(), whole.size());
    KeystreamSource source(in, &seal2, UINT64_MAX);
    std::vector<uint8_t> back(plain.size());
    for (size_t at = 0; at < back.size(); at += split)
      ASSERT_GE(source.Read(back.data() + at, std::min(split, back.size() - at)), 0);
    EXPECT_TRUE(back == plain);
  }

  SealContext seal = SealFor(1);
  MemorySink out;
  KeystreamSink sink(out, seal, 10);
  uint8_t ten[11] = {};
  EXPECT_TRUE(sink.WriteOwned(ten, 10));
  EXPECT_FALSE(sink.WriteOwned(ten, 1));
  EXPECT_EQ(sink.Failure(), PayloadStatus::TooLarge);
  MemorySource in(ten, 11);
  KeystreamSource source(in, nullptr, 10);
  EXPECT_EQ(source.Read(ten, 11), -1);
  EXPECT_EQ(source.Failure(), PayloadStatus::TooLarge);
}

TEST(Keystream, SealedWritesKeepTheOffsetAndTheLimit) {
  // Bytes XORed elsewhere at the sink's offset, between writes the sink XORs itself: the stream
  // must come out as one XOR of the whole, so the sealed writes must move the offset too.
  std::vector<uint8_t> plain(2 * 4096 + 300);
  std::iota(plain.begin(), plain.end(), uint8_t{7});
  std::vector<uint8_t> whole = plain;
  SealContext reference = SealFor(0x2468ace0);
  SealXor(reference, whole.data(), static_cast<uint32_t>(whole.size()), 0);

  SealContext seal = SealFor(0x2468ace0);
  SealContext elsewhere = SealFor(0x2468ace0);
  MemorySink out;
  KeystreamSink sink(out, seal, UINT64_MAX);
  const size_t cuts[] = {0, 2, 4096 + 10, 4096 + 11, plain.size()};
  for (size_t k = 0; k + 1 < std::size(cuts); ++k) {
    std::vector<uint8_t> piece(plain.begin() + cuts[k], plain.begin() + cuts[k + 1]);
    if (k % 2) {
      SealXor(elsewhere, piece.data(), static_cast<uint32_t>(piece.size()),
              static_cast<uint32_t>(sink.Offset()));
      ASSERT_TRUE(sink.WriteSealed(piece.data(), piece.size()));
    } else {
      ASSERT_TRUE(sink.Write(piece.data(), piece.size()));
    }
  }
  EXPECT_EQ(sink.Offset(), plain.size());
  EXPECT_TRUE(out.Bytes == whole);

  MemorySink small;
  KeystreamSink limited(small, seal, 10);
  uint8_t ten[11] = {};
  EXPECT_TRUE(limited.WriteSealed(ten, 10));
  EXPECT_FALSE(limited.WriteSealed(ten, 1));
  EXPECT_EQ(limited.Failure(), PayloadStatus::TooLarge);
  EXPECT_EQ(small.Bytes.size(), 10u);
}

}  // namespace
}  // namespace kelvaro
