// The restore of a packed payload: the stream is cut into pieces (see restore/piece_schedule.h);
// pieces that start at a mark are restored side by side on the pool and chained in order where
// each proves the next one's start, and the serial decoder takes everything else from the last
// proven boundary, with the history it would have there. The verdict and the bytes are always
// those of zlib's uncompress given exactly the expected length (see zstream/piece_restore.h),
// except that an expected length of 0 with a stream that holds data is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cipher/seal.h"
#include "common/buffer.h"
#include "concurrency/ordered_writer.h"
#include "concurrency/task_group.h"
#include "concurrency/worker_pool.h"
#include "restore/piece_schedule.h"
#include "restore/serial_decoder.h"
#include "stream/status.h"
#include "stream/stream.h"
#include "zstream/deflate_decoder.h"
#include "zstream/piece.h"

namespace kelvaro::restore {

struct PiecePlace;
struct ReadAhead;
struct ChainBlocks;

// Each of the writer's buffers, and so the restore's largest write: a piece of ours (PieceBytes
// of output) restores into one, with room for the block that crosses its end.
constexpr size_t WriteBufferBytes = PieceBytes + (size_t{64} << 10);

// The pool a restore can use on processors processors, for a payload of payload bytes that must
// make expected bytes: the writer's thread and one per piece that may be restored side by side
// (the first pieces are an eighth of their room of input; a piece makes at most PieceBytes of
// a stream of ours). A payload of one piece is the serial decoder's alone (2 threads, nothing
// restored on its own): every thread started is one more to start and join around a run that
// is over in a millisecond.
unsigned RestoreThreads(uint64_t payload, uint64_t expected, unsigned processors);

class StreamRestore {
 public:
  explicit StreamRestore(concurrency::WorkerPool& pool);
  ~StreamRestore();
  StreamRestore(const StreamRestore&) = delete;
  StreamRestore& operator=(const StreamRestore&) = delete;

  // Takes every buffer and decoder the runs will use, within room bytes for all of them: fewer
  // pieces restored side by side where it is short. False when even the serial restore's do not
  // fit, when memory is short (or the pool has a single thread). Nothing is allocated after this.
  // Called once, before the first run, for the object's life (checked).
  bool Prepare(size_t room = SIZE_MAX);
  // What the buffers and decoders take with side_by_side pieces restored on the pool at once.
  static size_t MemoryFor(size_t side_by_side);
  // Reads the payload (XORed with seal's keystream from offset 0, when seal is given) and writes
  // exactly expected restored bytes to out, or fails as uncompress would (NotRestored). Each run
  // is a fresh RestoreRun over the prepared buffers.
  PayloadStatus Run(Source& in, Sink& out, SealContext* seal, uint64_t expected);
  // Of the last run: the pieces chained from a block start found in them, and those chained from
  // a mark with the window unknown (the mark kept the history).
  size_t Guessed() const { return guessed_; }
  size_t GuessedAtMarks() const { return guessed_at_marks_; }
  // And those chained from inside a long block, in step with it.
  size_t GuessedInBlocks() const { return guessed_in_blocks_; }

 private:
  class RestoreRun;

  concurrency::WorkerPool& pool_;
  size_t side_by_side_ = 0;  // pieces on the pool at most
  size_t places_ = 0;        // pieces planned at most
  size_t guessed_ = 0, guessed_at_marks_ = 0, guessed_in_blocks_ = 0;
  bool prepared_ = false;
  Buffer segment_, inputs_, symbols_;
  std::unique_ptr<SymbolResolver> resolver_;  // on the heap: the object lives on a stack
  Buffer ahead_buffer_;
  std::unique_ptr<ReadAhead> ahead_;    // null: the payload is read where it is planned
  std::unique_ptr<PiecePlace[]> ring_;  // the planned pieces' places
  std::unique_ptr<ChainBlocks> blocks_;
  concurrency::OrderedWriter writer_;
  RestoredOutput output_;
  SerialDecoder serial_;
  PieceSchedule schedule_;
};

}  // namespace kelvaro::restore
