// The payload of a container, streamed: encrypting reads the input in pieces, compresses them on
// the pool, and XORs and writes them in order; decrypting reads and XORs, restores and writes, each
// stage on its own thread. A fixed window of buffers, taken once, bounds the memory whatever the
// size of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cipher/seal.h"
#include "container/file_header.h"
#include "os/memory.h"
#include "pipeline/restore.h"
#include "pipeline/status.h"
#include "pipeline/stream.h"
#include "pipeline/worker_pool.h"
#include "zstream/piece.h"

namespace kelvaro::pipeline {

// What the buffers of a run may take at most, whatever the file and the number of processors.
constexpr size_t MemoryBudget = size_t{56} << 20;

struct EncryptOutcome {
  PayloadStatus Status;
  uint64_t BytesRead;  // the input's length as it was read to its end
};

enum class Direction { Encrypt, Decrypt };

class PayloadPipeline {
 public:
  explicit PayloadPipeline(WorkerPool& pool) : pool_(pool), restore_(pool) {}

  // Takes the fixed buffers (and compressors or the inflater) for one direction; false when
  // memory (or threads: the pool needs two) is short. Nothing is allocated after this.
  bool Prepare(Direction direction);

  // Reads in to its end and writes the payload (header size aside, which the caller writes) to
  // out: the zlib stream XORed with seal's keystream from offset 0. TooLarge when the input
  // passes the format's limit.
  EncryptOutcome Encrypt(Source& in, Sink& out, SealContext& seal);

  // Reads the encrypted payload to its end (or to the end of the stream), and writes the
  // protected data to out: restored when packed (NotRestored unless the stream gives exactly
  // unpacked_size bytes with its check, as zlib's uncompress decides), else the decrypted bytes
  // as they are.
  PayloadStatus Decrypt(Source& payload, Sink& out, SealContext& seal, bool packed,
                        uint32_t unpacked_size);

  // Compression slots in the window; for tests and benchmarks.
  size_t Slots() const { return slots_; }

 private:
  WorkerPool& pool_;
  size_t slots_ = 0;
  os::Buffer in_, out_;
  std::vector<std::unique_ptr<PieceCompressor>> compressors_;
  StreamRestore restore_;
};

}  // namespace kelvaro::pipeline
