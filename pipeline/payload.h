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
#include "pipeline/room_arena.h"
#include "pipeline/status.h"
#include "pipeline/stream.h"
#include "pipeline/worker_pool.h"
#include "zstream/piece.h"

namespace kelvaro::pipeline {

// What the buffers of a run may take at most, whatever the file and the number of processors.
// Encrypting keeps every buffer's pages from piece to piece, so this is what they cost at the
// peak; the compressors (at most 16 of 0.7 MiB) and the program itself take the rest of 64 MiB.
constexpr size_t MemoryBudget = size_t{48} << 20;

struct EncryptOutcome {
  PayloadStatus Status;
  uint64_t BytesRead;  // the input's length as it was read to its end
};

enum class Direction { Encrypt, Decrypt };

// The pool encryption can use on processors processors for an input of length bytes: a short
// input is one deflate call on the reading thread and needs only the two threads a pipeline asks
// for; a longer one, the writer's thread and a compressor per processor.
unsigned EncryptThreads(uint64_t length, unsigned processors);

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

  // Reads in from its start to its end and writes the payload (header size aside, which the
  // caller writes) to out: the zlib stream XORed with seal's keystream from offset 0. TooLarge
  // when the input or the payload passes the format's limit. in is read from the pool's threads
  // as well as the caller's.
  EncryptOutcome Encrypt(PieceSource& in, Sink& out, SealContext& seal);

  // Reads the encrypted payload to its end (or to the end of the stream), and writes the
  // protected data to out: restored when packed (NotRestored unless the stream gives exactly
  // unpacked_size bytes with its check, as zlib's uncompress decides), else the decrypted bytes
  // as they are.
  PayloadStatus Decrypt(Source& payload, Sink& out, SealContext& seal, bool packed,
                        uint32_t unpacked_size);

  // What encrypting took: pieces compressed at once at most, and the memory of the inputs and
  // compressed pieces; for tests and benchmarks.
  size_t Compressors() const { return compressors_.size(); }
  size_t BufferBytes() const { return rooms_.Size() + redo_.Size(); }
  // Pieces of the last encryption that outgrew their planned rooms and were compressed again.
  size_t Redone() const { return redone_; }

 private:
  struct PieceJob;
  struct SealJob;
  class PieceRun;

  bool PrepareEncrypt();
  EncryptOutcome EncryptPieces(PieceSource& in, KeystreamSink& out, uint8_t* head);
  PayloadStatus CopyRaw(Source& payload, Sink& out, SealContext& seal);

  WorkerPool& pool_;
  std::vector<std::unique_ptr<PieceCompressor>> compressors_;
  std::vector<PieceCompressor*> free_compressors_;  // during a run, on its main thread
  // The window: jobs taken in turn, each a piece from its reading to its writing.
  std::vector<std::unique_ptr<PieceJob>> pieces_;
  RoomArena rooms_;  // the pieces' inputs, and the compressed pieces until they are written
  os::Buffer redo_;  // the room of a piece that outgrew its planned one
  PieceProbe probe_;
  os::Buffer samples_;  // the probe's samples of a piece not yet read
  size_t redone_ = 0;
  // XORs the pieces off the writer's thread, one at a time, with its own copy of the run's
  // keystream: key material, in locked storage and wiped after every run.
  std::unique_ptr<SealJob> sealer_;
  os::Buffer seal_storage_;
  OrderedWriter writer_;
  StreamRestore restore_;
};

}  // namespace kelvaro::pipeline
