// Where the pipeline reads from and writes to: a file in the run, memory in the fuzzers, tests
// and benchmarks. Restoring reads its stream in order (Source); encrypting reads its input at
// offsets (PieceSource), each piece where it is compressed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/zero_blocks.h"
#include "stream/status.h"

namespace kelvaro {

class Source {
 public:
  // Up to n bytes into buffer; fewer only at the end. Returns the count, or -1 on a read error.
  virtual int64_t Read(uint8_t* buffer, size_t n) = 0;

 protected:
  ~Source() = default;
};

// An input read at any offset, from several threads at once.
class PieceSource {
 public:
  // The length the input is taken to have (what fstat said): the pieces inside it are read on
  // the pool, the end is found by reading, as the input may have grown or shrunk since.
  virtual uint64_t ExpectedLength() const = 0;
  // Up to n bytes from offset into buffer; fewer only at the end. Returns the count, or -1 on a
  // read error.
  virtual int64_t ReadAt(uint64_t offset, uint8_t* buffer, size_t n) = 0;
  // The same for a look at bytes that are read again later (the probe's samples): not counted
  // as read.
  virtual int64_t PeekAt(uint64_t offset, uint8_t* buffer, size_t n) {
    return ReadAt(offset, buffer, n);
  }

 protected:
  ~PieceSource() = default;
};

class Sink {
 public:
  // All n bytes, or false.
  virtual bool Write(const uint8_t* data, size_t n) = 0;
  // The same for bytes the caller gives up: the sink may change them on the way.
  virtual bool WriteOwned(uint8_t* data, size_t n) { return Write(data, n); }
  // The same, with the whole blocks of zeros that the caller knows them to hold: a sink that
  // leaves such blocks as holes need not read those.
  virtual bool WriteOwnedKnowing(uint8_t* data, size_t n, const ZeroBlocks& zeros) {
    (void)zeros;
    return WriteOwned(data, n);
  }
  // Why the last write returned false.
  virtual PayloadStatus Failure() const { return PayloadStatus::WriteError; }

 protected:
  ~Sink() = default;
};

class MemorySource final : public Source, public PieceSource {
 public:
  MemorySource(const uint8_t* data, size_t n) : start_(data), length_(n) {}
  int64_t Read(uint8_t* buffer, size_t n) override;
  uint64_t ExpectedLength() const override { return length_; }
  int64_t ReadAt(uint64_t offset, uint8_t* buffer, size_t n) override;

 private:
  const uint8_t* start_;
  size_t length_;
  size_t next_ = 0;  // where Read goes on
};

class MemorySink final : public Sink {
 public:
  bool Write(const uint8_t* data, size_t n) override;
  std::vector<uint8_t> Bytes;
};

// Another input, counting what is read of it (for the progress report, from another thread).
class CountingSource final : public PieceSource {
 public:
  CountingSource(PieceSource& inner, std::atomic<uint64_t>& count) : inner_(inner), count_(count) {}
  uint64_t ExpectedLength() const override { return inner_.ExpectedLength(); }
  int64_t ReadAt(uint64_t offset, uint8_t* buffer, size_t n) override {
    const int64_t r = inner_.ReadAt(offset, buffer, n);
    if (r > 0) count_.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
    return r;
  }
  int64_t PeekAt(uint64_t offset, uint8_t* buffer, size_t n) override {
    return inner_.PeekAt(offset, buffer, n);
  }

 private:
  PieceSource& inner_;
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
  bool WriteOwnedKnowing(uint8_t* data, size_t n, const ZeroBlocks& zeros) override {
    const bool ok = inner_.WriteOwnedKnowing(data, n, zeros);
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

}  // namespace kelvaro
