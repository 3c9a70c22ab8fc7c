// The payload of a container, streamed: encrypting reads the input in pieces, compresses them on
// the pool, and XORs and writes them in order through the run's one writer; decrypting restores
// (pipeline/restore.h) or, for a raw payload, XORs and writes block by block. A fixed window of
// buffers, taken once, bounds the memory whatever the size of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cipher/seal.h"
#include "container/file_header.h"
#include "os/memory.h"
#include "pipeline/keystream.h"
#include "pipeline/ordered_writer.h"
#include "pipeline/restore.h"
#include "pipeline/status.h"
#include "pipeline/stream.h"
#include "pipeline/worker_pool.h"
#include "zstream/piece.h"

namespace kelvaro::pipeline {

// What the buffers of a run may take at most, whatever the file and the number of processors.
// Encrypting keeps every buffer's pages from piece to piece, so this is what they cost at the
// peak; the compressors and the program itself take about 10 MiB more (64 MiB in all at most).
constexpr size_t MemoryBudget = size_t{52} << 20;

struct EncryptOutcome {
  PayloadStatus Status;
  uint64_t BytesRead;  // the input's length as it was read to its end
};

enum class Direction { Encrypt, Decrypt };

class PayloadPipeline {
 public:
  explicit PayloadPipeline(WorkerPool& pool);
  ~PayloadPipeline();
  PayloadPipeline(const PayloadPipeline&) = delete;
  PayloadPipeline& operator=(const PayloadPipeline&) = delete;

  // Takes the fixed buffers (and compressors or the inflater) for one direction; false when
  // memory is short, or the pool is too small (two threads at least, and a queue that holds
  // every task of the window at once). Nothing is allocated after this.
  bool Prepare(Direction direction);

  // Reads in to its end and writes the payload (header size aside, which the caller writes) to
  // out: the zlib stream XORed with seal's keystream from offset 0. TooLarge when the input or
  // the payload passes the format's limit.
  EncryptOutcome Encrypt(Source& in, Sink& out, SealContext& seal);

  // Reads the encrypted payload to its end (or to the end of the stream), and writes the
  // protected data to out: restored when packed (NotRestored unless the stream gives exactly
  // unpacked_size bytes with its check, as zlib's uncompress decides), else the decrypted bytes
  // as they are.
  PayloadStatus Decrypt(Source& payload, Sink& out, SealContext& seal, bool packed,
                        uint32_t unpacked_size);

  // Pieces the window holds at once; for tests and benchmarks.
  size_t Slots() const { return pieces_.size(); }

 private:
  struct PieceJob;
  struct SealJob;

  bool PrepareEncrypt();
  EncryptOutcome EncryptPieces(Source& in, KeystreamSink& out, uint64_t head);
  PayloadStatus CopyRaw(Source& payload, Sink& out, SealContext& seal);

  WorkerPool& pool_;
  os::Buffer in_;  // the pieces' input buffers, one behind the other
  std::vector<std::unique_ptr<PieceJob>> pieces_;
  // XORs the pieces off the writer's thread, one at a time, with its own copy of the run's
  // keystream: key material, in locked storage and wiped after every run.
  std::unique_ptr<SealJob> sealer_;
  os::Buffer seal_storage_;
  OrderedWriter writer_;
  StreamRestore restore_;
};

}  // namespace kelvaro::pipeline
