// The restore of a packed payload: pieces of the stream restored side by side on the pool where
// the stream is made of independent pieces (as Kelvaro writes it), serially from the last proven
// boundary otherwise; the result is always zlib's own (see zstream/piece_restore.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cipher/seal.h"
#include "os/memory.h"
#include "pipeline/status.h"
#include "pipeline/stream.h"
#include "pipeline/worker_pool.h"
#include "zstream/piece_restore.h"

namespace kelvaro::pipeline {

class StreamRestore {
 public:
  explicit StreamRestore(WorkerPool& pool) : pool_(pool) {}
  // Takes the fixed buffers and decoders; false when memory is short.
  bool Prepare();
  // Reads the payload (XORed with seal's keystream from offset 0, when seal is given) and writes
  // exactly expected restored bytes to out, or fails as uncompress would.
  PayloadStatus Run(Source& in, Sink& out, SealContext* seal, uint64_t expected);

 private:
  WorkerPool& pool_;
  size_t pieces_ = 0;
  size_t InputSlots() const { return pieces_ + 2; }
  size_t OutputSlots() const { return pieces_ + 4; }

  os::Buffer segment_, inputs_, outputs_;
  std::vector<std::unique_ptr<PieceInflater>> inflaters_;
  std::unique_ptr<TailInflater> tail_;
};

}  // namespace kelvaro::pipeline
