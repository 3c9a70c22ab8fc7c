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
constexpr uint8_t Marker[4] = {0x00, 0x00, 0xFF, 0xFF};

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

  // The window of pieces: planned (copied out of the segment), restored on the pool, chained in
  // order. Piece seq lives in input slot seq % Inputs; its output goes to output slot OutSeq.
  struct Piece {
    size_t Length = 0;
    bool Last = false;       // the rest of the stream, with no mark after it
    bool Submitted = false;  // on the pool (or done); else waits for an output slot
    bool Done = false;
    uint64_t OutSeq = 0;
    PieceJob Job{};
  };
  uint8_t* InputRegion;
  size_t Inputs;
  std::vector<Piece> Pieces;
  std::vector<PieceInflater*> Inflaters;  // one per input slot
  uint64_t Planned = 0, Chained = 0;      // pieces planned, and proven and published
  uint64_t NextOut = 0;                   // the output slot the next submitted piece gets
  bool PlannedAll = false;                // the last piece is planned
  WorkerPool* Pool;

  uint8_t* Slot(uint64_t seq) { return Outputs + (seq % Slots) * PieceOut; }
  uint8_t* Input(uint64_t seq) { return InputRegion + (seq % Inputs) * PieceSlotBytes(); }
  Piece& PieceAt(uint64_t seq) { return Pieces[seq % Inputs]; }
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

Verdict FinishAfter(Run& run, uint64_t seq, size_t consumed);

// The serial decoder, already under way, through the rest of the segment and the input.
Verdict SerialContinue(Run& run, TailInflater& tail) {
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
    if (step == TailInflater::Step::StreamEnd) return FinishAfter(run, run.Planned, 0);
  }
}

// From the proven boundary at Pos to the end, one block after another, with the history the
// serial decoder would have there.
Verdict Serial(Run& run, TailInflater& tail) {
  tail.Start(run.History, run.HistoryLength);
  return SerialContinue(run, tail);
}

// The end of the first mark in [from, to), if there is one.
bool FindEnd(const uint8_t* s, size_t from, size_t to, size_t* end) {
  if (from + sizeof Marker > to) return false;
  const void* m = memmem(s + from, to - from, Marker, sizeof Marker);
  if (m == nullptr) return false;
  *end = static_cast<size_t>(static_cast<const uint8_t*>(m) - s) + sizeof Marker;
  return true;
}

// Restores one piece on the pool.
void PieceTask(void* context, size_t r) {
  auto* piece = static_cast<Run::Piece*>(context);
  PieceJob& job = piece->Job;
  job.Outcome = job.Inflater->Restore(job.In, job.N, job.Out, PieceOut);
  job.Adler = Adler32(Adler32Start, job.Out, job.Outcome.Produced);
  auto& run = *reinterpret_cast<Run*>(r);
  std::lock_guard<std::mutex> lock(run.Mutex);
  piece->Done = true;
  --run.PiecesActive;
  run.Changed.notify_all();
}

// Hands the planned pieces that wait for an output slot to the pool, in order, while slots are
// free.
void SubmitWaiting(Run& run) {
  for (uint64_t seq = run.Chained; seq < run.Planned; ++seq) {
    Run::Piece& p = run.PieceAt(seq);
    if (p.Submitted) continue;
    {
      std::lock_guard<std::mutex> lock(run.Mutex);
      if (run.Cancelled || run.NextOut >= run.Released + run.Slots) return;
      ++run.PiecesActive;
    }
    p.OutSeq = run.NextOut++;
    p.Done = false;
    p.Submitted = true;
    p.Job = {run.Input(seq), p.Length, run.Slot(p.OutSeq), run.Inflaters[seq % run.Inputs], {}, 0};
    run.Pool->Submit({PieceTask, &p, reinterpret_cast<size_t>(&run)});
  }
}

enum class PlanResult { Planned, Full, AllPlanned, NoMark, Failed };

// Cuts the next piece out of the segment at the next mark (or the end of the stream) into its
// input slot.
PlanResult Plan(Run& run) {
  if (run.PlannedAll) return PlanResult::AllPlanned;
  if (run.Planned - run.Chained == run.Inputs) return PlanResult::Full;
  const size_t room = PieceSlotBytes();
  if (run.Filled - run.Pos < room + 4 && !Fill(run)) return PlanResult::Failed;
  size_t end;
  const size_t to = std::min(run.Filled, run.Pos + room);
  bool last = false;
  if (!FindEnd(run.Segment, run.Pos, to, &end)) {
    if (!run.Eof || run.Filled - run.Pos > room) return PlanResult::NoMark;
    end = run.Filled;
    last = true;
  }
  Run::Piece& p = run.PieceAt(run.Planned);
  p.Length = end - run.Pos;
  p.Last = last;
  p.Submitted = p.Done = false;
  std::memcpy(run.Input(run.Planned), run.Segment + run.Pos, p.Length);
  run.Pos = end;
  ++run.Planned;
  if (last) run.PlannedAll = true;
  return PlanResult::Planned;
}

void WaitForPieces(Run& run) {
  std::unique_lock<std::mutex> lock(run.Mutex);
  run.Changed.wait(lock, [&] { return run.PiecesActive == 0; });
}

// The four bytes after the final block, which ended consumed bytes into piece seq: the rest of
// that piece, the pieces planned after it, then the segment (seq = Planned: the segment alone).
// The stream is right when they are the Adler-32 of all output and that output is exactly as
// long as expected.
Verdict FinishAfter(Run& run, uint64_t seq, size_t consumed) {
  uint8_t trailer[4];
  size_t have = 0;
  for (uint64_t s = seq; s < run.Planned && have < 4; ++s) {
    const Run::Piece& p = run.PieceAt(s);
    for (size_t k = s == seq ? consumed : 0; k < p.Length && have < 4; ++k)
      trailer[have++] = run.Input(s)[k];
  }
  while (have < 4) {
    if (run.Pos == run.Filled && !Fill(run)) return Verdict::Failed;
    if (run.Pos == run.Filled) return Verdict::NotRestored;  // cut short
    trailer[have++] = run.Segment[run.Pos++];
  }
  const uint32_t value = uint32_t{trailer[0]} << 24 | uint32_t{trailer[1]} << 16 |
                         uint32_t{trailer[2]} << 8 | trailer[3];
  return value == run.Adler && run.Total == run.Expected ? Verdict::Restored : Verdict::NotRestored;
}

// Piece Chained did not prove its end: the serial decoder, with the history it would have,
// takes the planned pieces one after another until one ends on a block boundary; from there
// the pieces restored on the pool count again. True, with *verdict, when the outcome of the
// stream is decided here; false to go on with the pool from the next piece.
bool CatchUp(Run& run, TailInflater& tail, Verdict* verdict) {
  WaitForPieces(run);  // their slots are reused from here
  {
    std::lock_guard<std::mutex> lock(run.Mutex);
    run.NextOut = run.Published;
  }
  for (uint64_t s = run.Chained; s < run.Planned; ++s) run.PieceAt(s).Submitted = false;
  tail.Start(run.History, run.HistoryLength);
  for (uint64_t seq = run.Chained; seq < run.Planned; ++seq) {
    const Run::Piece& p = run.PieceAt(seq);
    const uint8_t* in = run.Input(seq);
    size_t in_n = p.Length;
    for (;;) {
      if (!SlotFree(run, run.Published)) {
        *verdict = Verdict::Failed;
        return true;
      }
      uint8_t* slot = run.Slot(run.Published);
      uint8_t* out = slot;
      size_t room = PieceOut;
      const bool last_input = p.Last;
      const TailInflater::Step step = tail.Run(&in, &in_n, &out, &room, last_input);
      const size_t length = static_cast<size_t>(out - slot);
      if (step == TailInflater::Step::Failed) {
        *verdict = Verdict::NotRestored;
        return true;
      }
      if (length > 0 || step == TailInflater::Step::StreamEnd) {
        if (!Publish(run, length, Adler32(Adler32Start, slot, length))) {
          *verdict = Verdict::NotRestored;
          return true;
        }
      }
      if (step == TailInflater::Step::StreamEnd) {
        *verdict = FinishAfter(run, seq, static_cast<size_t>(in - run.Input(seq)));
        return true;
      }
      if (step == TailInflater::Step::NeedInput) break;  // this piece's bytes are used up
    }
    if (tail.OnBoundary()) {
      // Proven: the next piece starts on a block boundary.
      run.Chained = seq + 1;
      {
        std::lock_guard<std::mutex> lock(run.Mutex);
        run.NextOut = run.Published;
      }
      return false;
    }
  }
  // No planned piece ended on a boundary: the rest of the stream, serially.
  run.Chained = run.Planned;
  run.PlannedAll = true;
  *verdict = SerialContinue(run, tail);
  return true;
}

Verdict Restore(Run& run, TailInflater& tail) {
  if (!Fill(run)) return Verdict::Failed;
  if (run.Filled < 2 || !ZlibHeaderAccepted(run.Segment)) return Verdict::NotRestored;
  run.Pos = 2;
  for (;;) {
    // Keep the window full: plan pieces while input slots are free, start them while output
    // slots are free.
    PlanResult plan = PlanResult::Planned;
    while (plan == PlanResult::Planned) {
      plan = Plan(run);
      SubmitWaiting(run);
    }
    if (plan == PlanResult::Failed) return Verdict::Failed;
    if (run.Chained == run.Planned) {
      if (plan == PlanResult::AllPlanned) return Verdict::NotRestored;  // no final block
      // A piece larger than a slot, or a stream without marks: serially from here.
      return Serial(run, tail);
    }
    Run::Piece& p = run.PieceAt(run.Chained);
    if (!p.Submitted) {  // waits for the writer to free an output slot
      if (!SlotFree(run, run.NextOut)) return Verdict::Failed;
      SubmitWaiting(run);
      continue;
    }
    {
      std::unique_lock<std::mutex> lock(run.Mutex);
      run.Changed.wait(lock, [&] { return p.Done || run.Cancelled; });
      if (run.Cancelled) return Verdict::Failed;
    }
    const PieceOutcome o = p.Job.Outcome;
    const bool proven = o.End == PieceEnd::StreamEnd || (o.End == PieceEnd::Boundary && !p.Last);
    if (proven) {
      if (!Publish(run, o.Produced, p.Job.Adler)) return Verdict::NotRestored;
      if (o.End == PieceEnd::StreamEnd) {
        WaitForPieces(run);
        return FinishAfter(run, run.Chained, o.Consumed);
      }
      ++run.Chained;
      continue;
    }
    Verdict verdict;
    if (CatchUp(run, tail, &verdict)) {
      WaitForPieces(run);
      return verdict;
    }
  }
}

}  // namespace

bool StreamRestore::Prepare() {
  if (pool_.Size() < 2) return false;
  pieces_ = std::clamp<size_t>(pool_.Size() - 1, 1, MaxPieces);
  // Room to find the next mark; input slots for the pieces restored at once and two being
  // planned; output slots for those and a few with the writer.
  segment_ = os::Buffer(2 * PieceSlotBytes());
  inputs_ = os::Buffer(InputSlots() * PieceSlotBytes());
  outputs_ = os::Buffer(OutputSlots() * PieceOut);
  if (!segment_ || !inputs_ || !outputs_) return false;
  inflaters_.clear();
  for (size_t k = 0; k < InputSlots(); ++k) {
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
  run->Slots = OutputSlots();
  run->Lengths.assign(run->Slots, 0);
  run->InputRegion = inputs_.Data();
  run->Inputs = InputSlots();
  run->Pieces.assign(run->Inputs, {});
  for (auto& inflater : inflaters_) run->Inflaters.push_back(inflater.get());
  run->Pool = &pool_;
  run->Expected = expected;
  run->Active = 1;
  pool_.Submit({WriteTask, run.get(), 0});
  const Verdict verdict = Restore(*run, *tail_);
  std::unique_lock<std::mutex> lock(run->Mutex);
  if (verdict != Verdict::Restored) run->Cancelled = true;
  // A restored stream is written to its end; anything else stops the writer.
  run->Changed.wait(lock, [&] { return run->Cancelled || run->Released == run->Published; });
  run->Cancelled = true;
  run->Changed.notify_all();
  // Every task of the run refers to it: none may be left, queued or running.
  run->Changed.wait(lock, [&] { return run->Active == 0 && run->PiecesActive == 0; });
  if (run->WriteFailed) return PayloadStatus::WriteError;
  if (run->ReadFailed) return PayloadStatus::ReadError;
  if (run->TooLarge) return PayloadStatus::TooLarge;
  return verdict == Verdict::Restored ? PayloadStatus::Done : PayloadStatus::NotRestored;
}

}  // namespace kelvaro::pipeline
