// The keystream as a stream wrapper: the payload read from a source or written to a sink is
// XORed with SEAL's keystream from offset 0. The wrapper owns the offset and the limit it is
// given (the flows pass the format's payload limit), and keeps the first failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/seal.h"
#include "stream/status.h"
#include "stream/stream.h"

namespace kelvaro {

// Reads inner's bytes XORed with the keystream (as they are when seal is null). A read that
// fails, or would pass limit bytes in all, returns -1; Failure() says which.
class KeystreamSource final : public Source {
 public:
  KeystreamSource(Source& inner, SealContext* seal, uint64_t limit)
      : inner_(inner), seal_(seal), limit_(limit) {}
  int64_t Read(uint8_t* buffer, size_t n) override;
  PayloadStatus Failure() const { return failure_; }  // Done, ReadError or TooLarge

 private:
  Source& inner_;
  SealContext* seal_;
  uint64_t limit_;
  uint64_t offset_ = 0;
  PayloadStatus failure_ = PayloadStatus::Done;
};

// Writes bytes XORed with the keystream to inner. A write that fails, or would pass limit bytes
// in all, returns false and writes nothing more; Failure() says which.
class KeystreamSink final : public Sink {
 public:
  KeystreamSink(Sink& inner, SealContext& seal, uint64_t limit)
      : inner_(inner), seal_(seal), limit_(limit) {}
  // Through a small buffer of its own: for the few bytes the pipeline writes from constants.
  bool Write(const uint8_t* data, size_t n) override;
  // XORs data in place.
  bool WriteOwned(uint8_t* data, size_t n) override;
  // Reserves the next n bytes of the stream for bytes that are XORed elsewhere and written later,
  // in the order reserved, with WriteSealed; *at is where they lie. False, reserving nothing,
  // when they would pass the limit. From the thread that writes the unreserved bytes, which may
  // be another than the one writing the reserved ones; never while a write of its own is under
  // way elsewhere.
  bool Reserve(size_t n, uint64_t* at);
  // Writes bytes the caller has XORed already with the keystream from Offset() on, as a job may
  // that knew where they lie in the stream; the offset and the limit are kept as for the others.
  bool WriteSealed(const uint8_t* data, size_t n);
  PayloadStatus Failure() const override { return failure_; }  // Done, WriteError or TooLarge
  uint64_t Offset() const { return offset_; }

 private:
  bool Admit(size_t n);

  Sink& inner_;
  SealContext& seal_;
  uint64_t limit_;
  uint64_t offset_ = 0;
  uint64_t reserved_ = 0;  // the end of what is reserved or written, on the reserving thread
  PayloadStatus failure_ = PayloadStatus::Done;
};

}  // namespace kelvaro
