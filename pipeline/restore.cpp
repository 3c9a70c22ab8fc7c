#include "pipeline/restore.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "common/byte_order.h"
#include "pipeline/payload.h"
#include "zstream/adler32.h"
#include "zstream/piece.h"

namespace kelvaro::pipeline {
namespace {

constexpr size_t Window = size_t{32} << 10;           // deflate's history
constexpr size_t PieceOut = PieceBytes + (64 << 10);  // room for one piece's output
constexpr size_t MaxPieces = 8;
constexpr size_t Retries = 3;  // later markers tried as a piece's end after a stray one
constexpr uint8_t Marker[4] = {0x00, 0x00, 0xFF, 0xFF};
constexpr uint64_t PayloadLimit = FormatLimit - 416;

struct PieceJob {
  const uint8_t* In;
  size_t N;
  uint8_t* Out;
  PieceInflater* Inflater;
  PieceOutcome Outcome;
  uint32_t Adler;
};

struct Run {
  // Shared with the pool, under the lock.
  std::mutex Mutex;
  std::condition_variable Changed;
  unsigned Active = 0;        // the writer
  unsigned PiecesActive = 0;  // pieces being restored on the pool
  bool Cancelled = false;
  bool WriteFailed = false;
  uint64_t Published = 0, Released = 0;  // output slots handed to the writer, and written
  std::vector<size_t> Lengths;

  // The main thread's.
  Source* In;
  Sink* Out;
  SealContext* Seal;
  uint8_t* Segment;
  size_t SegmentSize;
  size_t Pos = 0, Filled = 0;
  bool Eof = false;
  uint64_t ReadOffset = 0;
  bool TooLarge = false, ReadFailed = false;
  uint8_t* Outputs;
  size_t Slots;
  uint64_t Expected, Total = 0;
  uint32_t Adler = Adler32Start;
  uint8_t History[Window];
  size_t HistoryLength = 0;
  std::vector<PieceJob> Jobs;

  uint8_t* Slot(uint64_t seq) { return Outputs + (seq % Slots) * PieceOut; }
};

void WriteTask(void* context, size_t) {
  auto& run = *static_cast<Run*>(context);
  std::unique_lock<std::mutex> lock(run.Mutex);
  for (uint64_t seq = 0;; ++seq) {
    run.Changed.wait(lock, [&] { return run.Cancelled || run.Published > seq; });
    if (run.Published <= seq) break;  // cancelled with nothing more to write
    lock.unlock();
    const bool ok = run.Out->Write(run.Slot(seq), run.Lengths[seq % run.Slots]);
    lock.lock();
    run.Released = seq + 1;
    run.Changed.notify_all();
    if (!ok) {
      run.WriteFailed = run.Cancelled = true;
      break;
    }
  }
  --run.Active;
  run.Changed.notify_all();
}

void PieceTask(void* context, size_t) {
  auto* job = static_cast<PieceJob*>(context);
  job->Outcome = job->Inflater->Restore(job->In, job->N, job->Out, PieceOut);
  job->Adler = Adler32(Adler32Start, job->Out, job->Outcome.Produced);
}

// Refills the segment behind what is still unused; false on a read error or past the limit.
bool Fill(Run& run) {
  if (run.Pos > 0) {
    std::memmove(run.Segment, run.Segment + run.Pos, run.Filled - run.Pos);
    run.Filled -= run.Pos;
    run.Pos = 0;
  }
  if (run.Eof || run.Filled == run.SegmentSize) return true;
  const size_t want = run.SegmentSize - run.Filled;
  const int64_t n = run.In->Read(run.Segment + run.Filled, want);
  if (n < 0) {
    run.ReadFailed = true;
    return false;
  }
  if (run.ReadOffset + static_cast<uint64_t>(n) > PayloadLimit) {
    run.TooLarge = true;
    return false;
  }
  if (run.Seal)
    SealXor(*run.Seal, run.Segment + run.Filled, static_cast<uint32_t>(n),
            static_cast<uint32_t>(run.ReadOffset));
  run.ReadOffset += static_cast<uint64_t>(n);
  run.Filled += static_cast<size_t>(n);
  if (static_cast<size_t>(n) < want) run.Eof = true;
  return true;
}

// Waits until output slot seq may be filled; false when the writer failed.
bool SlotFree(Run& run, uint64_t seq) {
  std::unique_lock<std::mutex> lock(run.Mutex);
  run.Changed.wait(lock, [&] { return run.Cancelled || run.Released + run.Slots > seq; });
  return !run.Cancelled;
}

// Hands the next slot (length bytes, its Adler-32 given) to the writer; false when the output
// passes the expected length, which the serial restore refuses as well.
bool Publish(Run& run, size_t length, uint32_t adler) {
  const uint8_t* data = run.Slot(run.Published);
  if (run.Total + length > run.Expected) return false;
  run.Total += length;
  run.Adler = Adler32Combine(run.Adler, adler, length);
  if (length >= Window) {
    std::memcpy(run.History, data + length - Window, Window);
    run.HistoryLength = Window;
  } else {
    const size_t keep = std::min(run.HistoryLength, Window - length);
    std::memmove(run.History, run.History + run.HistoryLength - keep, keep);
    std::memcpy(run.History + keep, data, length);
    run.HistoryLength = keep + length;
  }
  std::lock_guard<std::mutex> lock(run.Mutex);
  run.Lengths[run.Published % run.Slots] = length;
  ++run.Published;
  run.Changed.notify_all();
  return true;
}

enum class Verdict { Restored, NotRestored, Failed };  // Failed: read or write error

// After the final block: the trailer is the next four bytes; the stream is right when they are
// the Adler-32 of all output and that output is exactly as long as expected.
Verdict Finish(Run& run, size_t trailer_at) {
  run.Pos = trailer_at;
  if (run.Filled - run.Pos < 4 && !Fill(run)) return Verdict::Failed;
  if (run.Filled - run.Pos < 4) return Verdict::NotRestored;
  const uint8_t* t = run.Segment + run.Pos;
  const uint32_t trailer = uint32_t{t[0]} << 24 | uint32_t{t[1]} << 16 | uint32_t{t[2]} << 8 | t[3];
  return trailer == run.Adler && run.Total == run.Expected ? Verdict::Restored
                                                           : Verdict::NotRestored;
}

// From the proven boundary at Pos to the end, one block after another, with the history the
// serial decoder would have there.
Verdict Serial(Run& run, TailInflater& tail) {
  tail.Start(run.History, run.HistoryLength);
  for (;;) {
    if (!SlotFree(run, run.Published)) return Verdict::Failed;
    uint8_t* slot = run.Slot(run.Published);
    uint8_t* out = slot;
    size_t room = PieceOut;
    TailInflater::Step step;
    do {
      if (run.Pos == run.Filled && !Fill(run)) return Verdict::Failed;
      const uint8_t* in = run.Segment + run.Pos;
      size_t in_n = run.Filled - run.Pos;
      step = tail.Run(&in, &in_n, &out, &room, run.Eof);
      run.Pos = static_cast<size_t>(in - run.Segment);
    } while (step == TailInflater::Step::NeedInput);
    if (step == TailInflater::Step::Failed) return Verdict::NotRestored;
    const size_t length = static_cast<size_t>(out - slot);
    if (!Publish(run, length, Adler32(Adler32Start, slot, length))) return Verdict::NotRestored;
    if (step == TailInflater::Step::StreamEnd) return Finish(run, run.Pos);
  }
}

// Marker ends in [from, to), at most max of them.
size_t FindEnds(const uint8_t* s, size_t from, size_t to, size_t* ends, size_t max) {
  size_t found = 0;
  while (found < max && from + 4 <= to) {
    const void* m = memmem(s + from, to - from, Marker, sizeof Marker);
    if (m == nullptr) break;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(m) - s);
    ends[found++] = at + 4;
    from = at + 4;
  }
  return found;
}

Verdict Restore(Run& run, WorkerPool& pool, std::vector<std::unique_ptr<PieceInflater>>& inflaters,
                TailInflater& tail, size_t pieces) {
  if (!Fill(run)) return Verdict::Failed;
  if (run.Filled < 2 || !ZlibHeaderAccepted(run.Segment)) return Verdict::NotRestored;
  run.Pos = 2;
  for (;;) {
    if (!Fill(run)) return Verdict::Failed;
    size_t ends[MaxPieces + Retries];
    const size_t found = FindEnds(run.Segment, run.Pos, run.Filled, ends, pieces);
    if (found == 0) {
      // The last piece, whole in the segment; a larger or foreign tail goes serially.
      if (!run.Eof || !SlotFree(run, run.Published)) return Serial(run, tail);
      const PieceOutcome o = inflaters[0]->Restore(run.Segment + run.Pos, run.Filled - run.Pos,
                                                   run.Slot(run.Published), PieceOut);
      if (o.End != PieceEnd::StreamEnd) return Serial(run, tail);
      const uint8_t* slot = run.Slot(run.Published);
      if (!Publish(run, o.Produced, Adler32(Adler32Start, slot, o.Produced)))
        return Verdict::NotRestored;
      return Finish(run, run.Pos + o.Consumed);
    }
    if (!SlotFree(run, run.Published + found - 1)) return Verdict::Failed;
    run.Jobs.resize(found);
    {
      std::unique_lock<std::mutex> lock(run.Mutex);
      run.PiecesActive = static_cast<unsigned>(found);
    }
    size_t start = run.Pos;
    for (size_t i = 0; i < found; ++i) {
      run.Jobs[i] = {run.Segment + start,
                     ends[i] - start,
                     run.Slot(run.Published + i),
                     inflaters[i].get(),
                     {},
                     0};
      start = ends[i];
      pool.Submit({[](void* job, size_t r) {
                     PieceTask(job, 0);
                     auto& shared = *reinterpret_cast<Run*>(r);
                     std::lock_guard<std::mutex> lock(shared.Mutex);
                     --shared.PiecesActive;
                     shared.Changed.notify_all();
                   },
                   &run.Jobs[i], reinterpret_cast<size_t>(&run)});
    }
    {
      std::unique_lock<std::mutex> lock(run.Mutex);
      run.Changed.wait(lock, [&] { return run.PiecesActive == 0; });
    }
    // The chain, in order: each piece that ended on a boundary proves where the next begins.
    for (size_t i = 0; i < found; ++i) {
      PieceOutcome o = run.Jobs[i].Outcome;
      uint32_t adler = run.Jobs[i].Adler;
      size_t end = ends[i];
      if (o.End == PieceEnd::Failed) {
        // Perhaps the marker was stray: try the next ones as this piece's end.
        size_t later[Retries];
        const size_t more = FindEnds(run.Segment, end, run.Filled, later, Retries);
        for (size_t k = 0; k < more && o.End == PieceEnd::Failed; ++k) {
          o = inflaters[0]->Restore(run.Segment + run.Pos, later[k] - run.Pos,
                                    run.Slot(run.Published), PieceOut);
          adler = Adler32(Adler32Start, run.Slot(run.Published), o.Produced);
          end = later[k];
        }
        if (o.End == PieceEnd::Failed) return Serial(run, tail);
      }
      if (!Publish(run, o.Produced, adler)) return Verdict::NotRestored;
      if (o.End == PieceEnd::StreamEnd) return Finish(run, run.Pos + o.Consumed);
      run.Pos = end;
      if (end != ends[i]) break;  // the pieces after it began at a stray marker: plan again
    }
  }
}

}  // namespace

bool StreamRestore::Prepare() {
  if (pool_.Size() < 2) return false;
  pieces_ = std::clamp<size_t>(pool_.Size() - 1, 1, MaxPieces);
  segment_ = os::Buffer((pieces_ + 1) * PieceSlotBytes());
  // Two rounds of output, so that one is restored while the writer has the other.
  outputs_ = os::Buffer(2 * pieces_ * PieceOut);
  if (!segment_ || !outputs_) return false;
  inflaters_.clear();
  for (size_t k = 0; k < pieces_; ++k) {
    auto inflater = std::unique_ptr<PieceInflater>(new (std::nothrow) PieceInflater);
    if (!inflater || !inflater->Ready()) return false;
    inflaters_.push_back(std::move(inflater));
  }
  tail_.reset(new (std::nothrow) TailInflater);
  return tail_ && tail_->Ready();
}

PayloadStatus StreamRestore::Run(Source& in, Sink& out, SealContext* seal, uint64_t expected) {
  auto run = std::unique_ptr<pipeline::Run>(new (std::nothrow) pipeline::Run);
  if (!run) return PayloadStatus::NotRestored;
  run->In = &in;
  run->Out = &out;
  run->Seal = seal;
  run->Segment = segment_.Data();
  run->SegmentSize = segment_.Size();
  run->Outputs = outputs_.Data();
  run->Slots = 2 * pieces_;
  run->Lengths.assign(run->Slots, 0);
  run->Expected = expected;
  run->Active = 1;
  pool_.Submit({WriteTask, run.get(), 0});
  const Verdict verdict = Restore(*run, pool_, inflaters_, *tail_, pieces_);
  std::unique_lock<std::mutex> lock(run->Mutex);
  if (verdict != Verdict::Restored) run->Cancelled = true;
  // A restored stream is written to its end; anything else stops the writer.
  run->Changed.wait(lock, [&] { return run->Cancelled || run->Released == run->Published; });
  run->Cancelled = true;
  run->Changed.notify_all();
  run->Changed.wait(lock, [&] { return run->Active == 0; });
  if (run->WriteFailed) return PayloadStatus::WriteError;
  if (run->ReadFailed) return PayloadStatus::ReadError;
  if (run->TooLarge) return PayloadStatus::TooLarge;
  return verdict == Verdict::Restored ? PayloadStatus::Done : PayloadStatus::NotRestored;
}

}  // namespace kelvaro::pipeline
