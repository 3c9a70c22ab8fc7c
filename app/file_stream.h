// The run's own source and sink: the input file and the pending output.
#pragma once

#include "os/input_file.h"
#include "os/pending_output.h"
#include "stream/stream.h"

namespace kelvaro::app {

class FileSource final : public Source, public PieceSource {
 public:
  explicit FileSource(os::InputFile& file) : file_(file) {}
  int64_t Read(uint8_t* buffer, size_t n) override { return os::ReadInput(file_, buffer, n); }
  uint64_t ExpectedLength() const override { return file_.Length; }
  int64_t ReadAt(uint64_t offset, uint8_t* buffer, size_t n) override {
    return os::ReadInputAt(file_, offset, buffer, n);
  }

 private:
  os::InputFile& file_;
};

class PendingSink final : public Sink {
 public:
  explicit PendingSink(os::PendingOutput& out) : out_(out) {}
  bool Write(const uint8_t* data, size_t n) override { return os::WritePending(out_, data, n); }
  bool WriteOwnedKnowing(uint8_t* data, size_t n, const ZeroBlocks& zeros) override {
    return os::WritePending(out_, data, n, &zeros);
  }

 private:
  os::PendingOutput& out_;
};

}  // namespace kelvaro::app
