#include "restore/restore.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cipher/keystream.h"
#include "common/byte_order.h"
#include "zstream/adler32.h"
#include "zstream/deflate_format.h"
#include "zstream/piece.h"

namespace kelvaro::pipeline {

// A planned piece: its input, and when it is restored on its own, its inflater, output and
// outcome.
struct RestoreJob final : GroupJob {
  uint8_t* Slot = nullptr;  // the input's place
  uint8_t* In = nullptr;
  size_t Length = 0;
  bool OnPool = false;
  bool InSegment = false;  // In points into the segment, not the slot
  WriteJob* Out = nullptr;
  kelvaro::Inflater Inflate;
  PieceOutcome Outcome{};
  uint32_t Adler = 0;

  void Run() override {
    Outcome = RestorePiece(Inflate, In, Length, Out->Data, Out->Capacity);
    Out->Length = Outcome.Produced;
    Adler = Adler32(Adler32Start, Out->Data, Outcome.Produced);
  }
};

namespace {

constexpr size_t MaxSpeculative = 8;
constexpr size_t PieceRoom = PieceBytes + (64 << 10);  // a piece of ours restores into one buffer

}  // namespace

unsigned RestoreThreads(uint64_t payload, uint64_t expected, unsigned processors) {
  auto pieces_of = [](uint64_t bytes, uint64_t piece) { return (bytes + piece - 1) / piece; };
  const auto first_input = static_cast<uint64_t>(PieceRoom / (2 * FirstOutPerIn));
  const uint64_t pieces =
      std::max(pieces_of(payload, first_input), pieces_of(expected, PieceBytes));
  if (pieces <= 1 || processors <= 1) return 2;
  return static_cast<unsigned>(std::min<uint64_t>(pieces, processors)) + 1;
}

StreamRestore::StreamRestore(WorkerPool& pool) : pool_(pool) {}
StreamRestore::~StreamRestore() = default;

size_t StreamRestore::MemoryFor(size_t speculative) {
  const size_t places = speculative + 2;
  const size_t slot = PieceSlotBytes();
  // zlib's memory for each piece's inflater; the rest of it is in the job itself.
  const size_t own = speculative > 0 ? places * (slot + RawInflater::MemoryBytes()) : 0;
  // The segment twice: its buffer, and the input's pages as the kernel reads them in for it
  // (under a memory limit they count, and cannot be reclaimed until read).
  return 2 * (2 * slot) + own + places * sizeof(RestoreJob) + (places + 2) * PieceRoom +
         Inflater::MemoryBytes();
}

bool StreamRestore::Prepare(size_t room) {
  if (pool_.Size() < 2) return false;
  if (jobs_) return true;
  // The pool has a thread per processor and one more; with one processor, pieces restored on
  // their own would only take time from the serial decoder. Where room is short, fewer pieces
  // are restored side by side, none at the least: the bytes are the same.
  speculative_ = pool_.Size() > 2 ? std::min<size_t>(pool_.Size() - 1, MaxSpeculative) : 0;
  while (speculative_ > 0 && MemoryFor(speculative_) > room) --speculative_;
  if (MemoryFor(speculative_) > room) return false;
  places_ = speculative_ + 2;
  const size_t slot = PieceSlotBytes();
  segment_ = Buffer(2 * slot);
  // Only a piece restored on its own has its input copied out of the segment.
  if (speculative_ > 0) inputs_ = Buffer(places_ * slot);
  jobs_.reset(new (std::nothrow) RestoreJob[places_]);
  // Buffers for the pieces on the pool, the serial decoder's and those being written.
  if (!segment_ || (speculative_ > 0 && !inputs_) || !jobs_ ||
      !writer_.Prepare(places_ + 2, PieceRoom) || !serial_.Prepare()) {
    jobs_.reset();
    return false;
  }
  for (size_t k = 0; k < places_; ++k) {
    if (speculative_ == 0) continue;
    jobs_[k].Slot = inputs_.Data() + k * slot;
    if (!jobs_[k].Inflate.Prepare()) {
      jobs_.reset();
      return false;
    }
  }
  return true;
}

// One restore's state, made fresh for each run over the restore's prepared buffers: the segment
// of input read and XORed, and the planned pieces in order, a ring over the jobs.
class StreamRestore::RestoreRun {
 public:
  RestoreRun(StreamRestore& r, Source& in, TaskGroup& group) : r_(r), in_(in), group_(group) {
    for (size_t k = 0; k < r.places_; ++k) {
      r.jobs_[k].Out = nullptr;
      r.jobs_[k].InSegment = false;
    }
  }

  // Restores the whole stream and checks its trailer; false when it is not restored.
  bool Chain();

 private:
  bool Fill();
  bool PlanAhead();
  RestoreJob& Planned(size_t k) const { return r_.jobs_[(head_ + k) % r_.places_]; }
  RestoreJob& Front() const { return Planned(0); }
  bool Pop();
  bool Trailer(size_t consumed);
  // Of the planned pieces, those restored on their own, and those read where they lie in the
  // segment (no Fill then).
  size_t OnPool() const;
  size_t InSegment() const;

  StreamRestore& r_;
  Source& in_;
  TaskGroup& group_;
  size_t pos_ = 0, filled_ = 0;  // the segment: read and XORed, planned up to pos_
  bool eof_ = false;
  bool at_mark_ = false;         // the next piece to plan starts right after a mark
  bool planned_all_ = false;     // the stream's bytes are all planned
  size_t head_ = 0, count_ = 0;  // the planned pieces, in order
};

size_t StreamRestore::RestoreRun::OnPool() const {
  size_t n = 0;
  for (size_t k = 0; k < count_; ++k) n += Planned(k).OnPool ? 1 : 0;
  return n;
}

size_t StreamRestore::RestoreRun::InSegment() const {
  size_t n = 0;
  for (size_t k = 0; k < count_; ++k) n += Planned(k).InSegment ? 1 : 0;
  return n;
}

// Moves the unplanned bytes to the front and reads behind them; false on a read failure.
bool StreamRestore::RestoreRun::Fill() {
  if (pos_ > 0) {
    std::memmove(r_.segment_.Data(), r_.segment_.Data() + pos_, filled_ - pos_);
    filled_ -= pos_;
    pos_ = 0;
  }
  if (eof_ || filled_ == r_.segment_.Size()) return true;
  const size_t want = r_.segment_.Size() - filled_;
  const int64_t n = in_.Read(r_.segment_.Data() + filled_, want);
  if (n < 0) return false;
  filled_ += static_cast<size_t>(n);
  if (static_cast<size_t>(n) < want) eof_ = true;
  return true;
}

// Plans pieces while a place is free, and starts those restored on their own; false on a read
// failure or when the run is cancelled.
bool StreamRestore::RestoreRun::PlanAhead() {
  const size_t slot = PieceSlotBytes();
  while (count_ < r_.places_ && !planned_all_) {
    if (filled_ - pos_ < slot && !eof_) {
      // A Fill moves the segment's bytes under the pieces that are read in place.
      if (InSegment() > 0) break;
      if (!Fill()) return false;
    }
    const size_t n = filled_ - pos_;
    if (n == 0) {
      planned_all_ = true;
      break;
    }
    // A piece to restore on its own waits until one on the pool is chained.
    if (OnPool() == r_.speculative_ && r_.schedule_.WouldSpeculate(at_mark_)) break;
    const uint8_t* data = r_.segment_.Data() + pos_;
    const PieceCut cut = r_.schedule_.Next(data, n, at_mark_, eof_);
    RestoreJob& p = Planned(count_);
    p.Length = cut.Length;
    p.OnPool = cut.Speculate;
    // Only a piece on the pool needs its own copy: the serial decoder reads the segment.
    p.InSegment = !p.OnPool;
    if (p.InSegment) {
      p.In = r_.segment_.Data() + pos_;
    } else {
      p.In = p.Slot;
      std::memcpy(p.In, data, cut.Length);
    }
    if (p.OnPool) {
      if ((p.Out = r_.output_.Acquire()) == nullptr) return false;
      group_.Submit(p);
    }
    at_mark_ = cut.EndsAtMark;
    pos_ += cut.Length;
    ++count_;
    if (eof_ && pos_ == filled_) planned_all_ = true;
  }
  return true;
}

// Drops the front piece; one restored on its own is joined first, its output given back unless
// it was chained. False when the run is cancelled.
bool StreamRestore::RestoreRun::Pop() {
  RestoreJob& p = Front();
  if (p.OnPool) {
    if (!group_.WaitFinished(p)) return false;
    if (p.Out != nullptr) r_.output_.Release(p.Out);
    p.Out = nullptr;
  }
  p.InSegment = false;
  head_ = (head_ + 1) % r_.places_;
  --count_;
  return true;
}

// The four bytes behind the final block, which ended consumed bytes into the front piece: the
// rest of it, the pieces planned after it, then the segment. The stream is right when they are
// the Adler-32 of all output and that output is exactly as long as expected.
bool StreamRestore::RestoreRun::Trailer(size_t consumed) {
  uint8_t trailer[TrailerBytes];
  size_t have = 0;
  for (size_t k = 0; k < count_ && have < TrailerBytes; ++k) {
    const RestoreJob& p = Planned(k);
    for (size_t at = k == 0 ? consumed : 0; at < p.Length && have < TrailerBytes; ++at)
      trailer[have++] = p.In[at];
  }
  while (have < TrailerBytes) {
    if (pos_ == filled_ && !Fill()) return false;
    if (pos_ == filled_) return false;  // cut short
    trailer[have++] = r_.segment_.Data()[pos_++];
  }
  return Load32Be(trailer) == r_.output_.Adler() && r_.output_.Total() == r_.output_.Expected();
}

bool StreamRestore::RestoreRun::Chain() {
  if (!Fill()) return false;
  if (filled_ < ZlibHeaderBytes || !ZlibHeaderAccepted(r_.segment_.Data())) return false;
  pos_ = ZlibHeaderBytes;
  at_mark_ = true;  // the first block starts with no history, as a piece does
  for (;;) {
    if (!PlanAhead()) return false;
    if (count_ == 0) return false;  // no final block
    RestoreJob& p = Front();
    if (p.OnPool) {
      // Where the serial decoder reaches the piece's start on a block boundary, the piece's own
      // restore is the serial one if it ended on a boundary too.
      if (r_.serial_.Active()) {
        if (!r_.serial_.OnBoundary())
          r_.schedule_.Wasted();
        else if (!r_.serial_.Stop())
          return false;
      }
      // After waste, a piece still under way is not waited for.
      const bool wait = !r_.serial_.Active() && (!r_.schedule_.Doubtful() || group_.Finished(p));
      if (wait) {
        if (!group_.WaitFinished(p)) return false;
        const PieceOutcome o = p.Outcome;
        if (o.Consumed > 0) {  // proven as far as that
          WriteJob* out = p.Out;
          p.Out = nullptr;
          if (!r_.output_.Queue(out, p.Adler)) return false;
        }
        switch (o.End) {
          case PieceEnd::StreamEnd:
            return Trailer(o.Consumed);
          case PieceEnd::Boundary:
            r_.schedule_.Adopted(o.Consumed, o.Produced);
            if (!Pop()) return false;
            continue;
          case PieceEnd::RoomFull:
            // A denser stretch than the last: the rest is a piece of its own.
            r_.schedule_.Restored(o.Consumed, o.Produced);
            p.In += o.Consumed;
            p.Length -= o.Consumed;
            if ((p.Out = r_.output_.Acquire()) == nullptr) return false;
            group_.Submit(p);
            continue;
          case PieceEnd::Failed:
            r_.schedule_.Wasted();
            p.In += o.Consumed;  // the serial decoder takes the rest
            p.Length -= o.Consumed;
            break;
        }
      }
    }
    if (!r_.serial_.Active()) r_.serial_.Start(r_.output_);
    const uint64_t before = r_.output_.Total();
    size_t used;
    const SerialDecoder::Step step = r_.serial_.Decode(p.In, p.Length, &used);
    if (step == SerialDecoder::Step::Failed) return false;
    r_.schedule_.Restored(used, static_cast<size_t>(r_.output_.Total() - before));
    if (step == SerialDecoder::Step::StreamEnd) return Trailer(used);
    if (!Pop()) return false;
  }
}

PayloadStatus StreamRestore::Run(Source& in, Sink& out, SealContext* seal, uint64_t expected) {
  KeystreamSource source(in, seal);
  TaskGroup group(pool_);
  serial_.Abandon();
  schedule_.Reset(PieceSlotBytes(), writer_.Capacity(), speculative_ > 0);
  writer_.Start(group, out);
  output_.Begin(writer_, expected);

  RestoreRun run(*this, source, group);
  const bool restored = run.Chain();
  if (!restored) group.Cancel();
  // A restored stream is written to its end; anything else stops the writer.
  const bool written = writer_.Finish() && restored;
  group.Join();  // every job of the run refers to its buffers
  if (group.Failure() != PayloadStatus::Done) return group.Failure();
  if (source.Failure() != PayloadStatus::Done) return source.Failure();
  return written ? PayloadStatus::Done : PayloadStatus::NotRestored;
}

}  // namespace kelvaro::pipeline
