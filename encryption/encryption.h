// A container's payload encrypted, streamed: the input is read in pieces, compressed on the
// pool, and XORed and written in order through the run's one writer. A fixed set of buffers,
// taken once, bounds the memory whatever the size of the file. Decrypting is restore/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "cipher/keystream.h"
#include "cipher/seal.h"
#include "common/buffer.h"
#include "concurrency/ordered_writer.h"
#include "concurrency/room_arena.h"
#include "concurrency/worker_pool.h"
#include "container/file_header.h"
#include "stream/status.h"
#include "stream/stream.h"
#include "zstream/piece.h"

namespace kelvaro::encryption {

// A probe for the pool's threads, one plan at a time.
class SharedProbe {
 public:
  bool Ready() const { return probe_.Ready(); }
  PiecePlan Plan(const uint8_t* data, size_t n) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return probe_.Plan(data, n);
  }

 private:
  std::mutex mutex_;
  PieceProbe probe_;
};

// What the buffers of a run with compressors compressors may take at most, whatever the file:
// 48 MiB up to 8, and 4 MiB more for each beyond, so that more processors have more pieces to
// work on while an older one is slow. Encrypting keeps every buffer's pages from piece to piece,
// so this is what they cost at the peak; the compressors (0.7 MiB each) and the program itself
// take the rest of 64 MiB, and of 4 MiB more per processor beyond 8.
constexpr size_t MemoryBudget(size_t compressors) {
  return (size_t{48} << 20) + (compressors > 8 ? (compressors - 8) * (size_t{4} << 20) : 0);
}

// A room for Prepare that sets no limit of its own.
constexpr size_t AnyRoom = SIZE_MAX;

struct EncryptOutcome {
  PayloadStatus Status;
  uint64_t BytesRead;  // the input's length as it was read to its end
};

// The pool encryption can use on processors processors for an input of length bytes: a short
// input is one deflate call on the reading thread and needs only the two threads a pipeline asks
// for; a longer one, the writer's thread and a compressor per processor.
unsigned EncryptThreads(uint64_t length, unsigned processors);

class Encryption {
 public:
  explicit Encryption(concurrency::WorkerPool& pool);
  ~Encryption();
  Encryption(const Encryption&) = delete;
  Encryption& operator=(const Encryption&) = delete;

  // Takes the fixed buffers and compressors within room bytes for all of them (a memory limit on
  // the process): fewer compressors, each with a smaller arena, where the room is short; false
  // when even the least does not fit, when memory is short, or the pool is too small (two threads
  // at least, and a queue that holds every task of the ring of pieces at once). Nothing is
  // allocated after this. The bytes written never depend on the room.
  // Called once, before the first run, for the object's life (checked).
  bool Prepare(size_t room = AnyRoom);
  // The least room Prepare accepts.
  static size_t LeastRoom();

  // Starts compressing in's first pieces, which needs no key, so that the time the password
  // takes to type is not lost: as many as there are compressors and rooms for, without waiting.
  // Only an input whose length says it has two pieces at least begins here; Encrypt goes on from
  // where this stopped. in must stay alive until Encrypt or Abandon.
  void Begin(PieceSource& in);
  // Ends what Begin started, for a run that goes no further: its pieces finish and are dropped.
  void Abandon();

  // Reads in from its start to its end and writes the payload (header size aside, which the
  // caller writes) to out: the zlib stream XORed with seal's keystream from offset 0. TooLarge
  // when the input or the payload passes the format's limit. in is read from the pool's threads
  // as well as the caller's. Begins itself unless Begin(in) came first. Each run starts the
  // PieceRun afresh over the prepared buffers.
  EncryptOutcome Encrypt(PieceSource& in, Sink& out, SealContext& seal);

  // What encrypting took: pieces compressed at once at most, and the memory of the inputs and
  // compressed pieces; for tests and benchmarks.
  size_t Compressors() const { return compressors_.size(); }
  size_t BufferBytes() const { return rooms_.Size() + redo_.Size(); }
  // Pieces of the last encryption that outgrew their planned rooms and were compressed again.
  size_t Redone() const { return redone_; }

 private:
  struct CompressJob;
  struct SealJob;
  class PieceRun;

  EncryptOutcome EncryptPieces(PieceSource& in, KeystreamSink& out, uint8_t* head, uint64_t offset);

  concurrency::WorkerPool& pool_;
  std::vector<std::unique_ptr<PieceCompressor>> compressors_;
  std::vector<PieceCompressor*> free_compressors_;  // during a run, on its main thread
  // The ring: jobs taken in turn, each a piece from its reading to its writing.
  std::vector<std::unique_ptr<CompressJob>> pieces_;
  concurrency::RoomArena
      rooms_;    // the pieces' inputs, and the compressed pieces until they are written
  Buffer redo_;  // the room of a piece that outgrew its planned one
  PieceProbe probe_;
  Buffer samples_;  // the probe's samples of a piece not yet read
  // The probe of the pieces begun before the password, which plan themselves on the pool.
  SharedProbe begun_probe_;
  size_t redone_ = 0;
  // XORs the pieces off the writer's thread, one at a time, with its own copy of the run's
  // keystream: key material, in locked storage and wiped after every run.
  std::unique_ptr<SealJob> sealer_;
  Buffer seal_storage_;
  concurrency::OrderedWriter writer_;
  // The run's state on its main thread, made by Prepare; started by Begin (or Encrypt) and ended
  // by Encrypt or Abandon.
  std::unique_ptr<PieceRun> run_;
  PieceSource* begun_ = nullptr;  // the input Begin started, until Encrypt or Abandon
  uint64_t begun_until_ = 0;      // where the first piece Begin did not start lies
  bool prepared_ = false;
};

}  // namespace kelvaro::encryption
