// The restore of a packed payload: the stream is cut into pieces (see pipeline/piece_schedule.h);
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
#include "os/memory.h"
#include "pipeline/ordered_writer.h"
#include "pipeline/piece_schedule.h"
#include "pipeline/serial_decoder.h"
#include "pipeline/status.h"
#include "pipeline/stream.h"
#include "pipeline/task_group.h"
#include "pipeline/worker_pool.h"

namespace kelvaro::pipeline {

struct PieceJob;

// The pool a restore can use on processors processors, for a payload of payload bytes that must
// make expected bytes: the writer's thread and one per piece that may be restored side by side
// (the first pieces are an eighth of their room of input; a piece makes at most PieceBytes of
// a stream of ours). A payload of one piece is the serial decoder's alone (2 threads, nothing
// restored on its own): every thread started is one more to start and join around a run that
// is over in a millisecond.
unsigned RestoreThreads(uint64_t payload, uint64_t expected, unsigned processors);

class StreamRestore {
 public:
  explicit StreamRestore(WorkerPool& pool);
  ~StreamRestore();
  StreamRestore(const StreamRestore&) = delete;
  StreamRestore& operator=(const StreamRestore&) = delete;

  // Takes every buffer and decoder the runs will use; false when memory is short (or the pool
  // has a single thread). Nothing is allocated after this.
  bool Prepare();
  // Reads the payload (XORed with seal's keystream from offset 0, when seal is given) and writes
  // exactly expected restored bytes to out, or fails as uncompress would (NotRestored).
  PayloadStatus Run(Source& in, Sink& out, SealContext* seal, uint64_t expected);

  // Pieces restored side by side at most; 0 with a single processor. For tests.
  size_t Speculative() const { return speculative_; }

 private:
  bool Fill();
  bool PlanAhead();
  PieceJob& Front();
  bool Pop();
  bool Chain();
  bool Trailer(size_t consumed);

  WorkerPool& pool_;
  size_t speculative_ = 0;  // pieces on the pool at most
  size_t places_ = 0;       // pieces planned at most
  os::Buffer segment_, inputs_;
  std::unique_ptr<PieceJob[]> jobs_;
  OrderedWriter writer_;
  RestoredOutput output_;
  SerialDecoder serial_;
  PieceSchedule schedule_;

  // One run's.
  Source* in_ = nullptr;
  TaskGroup* group_ = nullptr;
  size_t pos_ = 0, filled_ = 0;  // the segment: read and XORed, planned up to pos_
  bool eof_ = false;
  bool at_mark_ = false;         // the next piece to plan starts right after a mark
  bool planned_all_ = false;     // the stream's bytes are all planned
  size_t head_ = 0, count_ = 0;  // the planned pieces, in order
  size_t on_pool_ = 0;           // of them restored on their own
  size_t in_segment_ = 0;        // of them read where they lie in the segment (no Fill then)
};

}  // namespace kelvaro::pipeline
