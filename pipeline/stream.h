// Where the pipeline reads from and writes to: a file in the run, memory in the fuzzers, tests
// and benchmarks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pipeline/status.h"

namespace kelvaro::pipeline {

class Source {
 public:
  // Up to n bytes into buffer; fewer only at the end. Returns the count, or -1 on a read error.
  virtual int64_t Read(uint8_t* buffer, size_t n) = 0;

 protected:
  ~Source() = default;
};

class Sink {
 public:
  // All n bytes, or false.
  virtual bool Write(const uint8_t* data, size_t n) = 0;
  // The same for bytes the caller gives up: the sink may change them on the way.
  virtual bool WriteOwned(uint8_t* data, size_t n) { return Write(data, n); }
  // Why the last write returned false.
  virtual PayloadStatus Failure() const { return PayloadStatus::WriteError; }

 protected:
  ~Sink() = default;
};

class MemorySource final : public Source {
 public:
  MemorySource(const uint8_t* data, size_t n) : data_(data), left_(n) {}
  int64_t Read(uint8_t* buffer, size_t n) override;

 private:
  const uint8_t* data_;
  size_t left_;
};

class MemorySink final : public Sink {
 public:
  bool Write(const uint8_t* data, size_t n) override;
  std::vector<uint8_t> Bytes;
};

// Another source, counting what it gives (for the progress report, from another thread).
class CountingSource final : public Source {
 public:
  CountingSource(Source& inner, std::atomic<uint64_t>& count) : inner_(inner), count_(count) {}
  int64_t Read(uint8_t* buffer, size_t n) override {
    const int64_t r = inner_.Read(buffer, n);
    if (r > 0) count_.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
    return r;
  }

 private:
  Source& inner_;
  std::atomic<uint64_t>& count_;
};

// Another sink, counting what it takes (for the progress report, from another thread).
class CountingSink final : public Sink {
 public:
  CountingSink(Sink& inner, std::atomic<uint64_t>& count) : inner_(inner), count_(count) {}
  bool Write(const uint8_t* data, size_t n) override {
    const bool ok = inner_.Write(data, n);
    if (ok) count_.fetch_add(n, std::memory_order_relaxed);
    return ok;
  }
  bool WriteOwned(uint8_t* data, size_t n) override {
    const bool ok = inner_.WriteOwned(data, n);
    if (ok) count_.fetch_add(n, std::memory_order_relaxed);
    return ok;
  }
  PayloadStatus Failure() const override { return inner_.Failure(); }

 private:
  Sink& inner_;
  std::atomic<uint64_t>& count_;
};

// The bytes already read (to recognise the input), then the rest of another source.
class PrefixedSource final : public Source {
 public:
  PrefixedSource(const uint8_t* prefix, size_t n, Source& rest)
      : prefix_(prefix), left_(n), rest_(rest) {}
  int64_t Read(uint8_t* buffer, size_t n) override;

 private:
  const uint8_t* prefix_;
  size_t left_;
  Source& rest_;
};

}  // namespace kelvaro::pipeline
