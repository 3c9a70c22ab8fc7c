#include "restore/restore.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cipher/keystream.h"
#include "common/byte_order.h"
#include "container/limits.h"
#include "zstream/adler32.h"
#include "zstream/block_finder.h"
#include "zstream/deflate_format.h"
#include "zstream/piece.h"
#include "zstream/piece_restore.h"

namespace kelvaro::restore {

namespace {

constexpr size_t MaxSideBySide = 8;
// What the read-ahead reads at a time.
constexpr size_t AheadBytes = size_t{1} << 20;
// Fewer symbols than this are resolved by the planning thread itself: handing them on costs more.
constexpr size_t LeastPromised = size_t{128} << 10;
// The input past a guess's end that its last block may take; a block longer than that is left
// to the serial decoder.
constexpr size_t Overlap = size_t{128} << 10;
// Where a guess looks for its block start: its first stretch.
constexpr uint64_t FindBits = uint64_t{256} << 13;
// A guess's output while the window is unknown, as 16-bit symbols; one that is not clean
// within them ends there.
constexpr size_t SymbolRoom = size_t{1} << 20;

// Whether a stored block's header found at bit found reads the same block as one that starts
// at bit start, a little after it: the bits between and the padding are all zero, and LEN lies
// at the same byte. The block finder cannot tell where in such a run of zeros the block begins.
bool SameStoredBlock(const uint8_t* in, size_t n, uint64_t found, uint64_t start) {
  const uint64_t len = (found + 3 + 7) / 8;  // LEN's byte
  if (start <= found || (start + 3 + 7) / 8 != len || len > n) return false;
  for (uint64_t b = found; b < len * 8; ++b)
    if ((in[b / 8] >> (b % 8) & 1) != 0) return false;
  return true;
}

}  // namespace

// A planned piece: its input, and when it is restored on its own, its inflater, output and
// outcome.
struct RestoreJob final : concurrency::GroupJob {
  uint8_t* Slot = nullptr;  // the input's place
  uint8_t* In = nullptr;
  size_t Length = 0;
  uint64_t Start = 0;  // its first byte's place in the stream
  bool OnPool = false;
  bool InSegment = false;  // In points into the segment, not the slot
  concurrency::WriteJob* Out = nullptr;
  kelvaro::Inflater Inflate;
  PieceOutcome Outcome{};
  uint32_t Adler = 0;

  // A guess: the input goes Extra bytes past Length; from bit 0 when FromStart, else from a
  // block start found in it, to the first block boundary at or past its end. Its output is
  // SymbolCount symbols, then Out's bytes, from bit From to bit To of In (From == To: none).
  bool Guess = false;
  bool FromStart = false;
  size_t Extra = 0;
  uint16_t* Symbols = nullptr;
  uint64_t From = 0, To = 0;
  size_t SymbolCount = 0;
  bool Final = false;
  BlockFinder Finder;
  uint8_t Window[WindowBytes] = {};  // written at construction, as the decoder's tables

  // Once chained, a guess's first ResolveCount symbols (all but the last window's worth, which
  // the chain resolved itself) are resolved here, on the pool, with Window then holding the
  // output before them, into Resolved; ResolvedAdler covers all of Resolved.
  bool Resolving = false;
  concurrency::WriteJob* Resolved = nullptr;
  size_t ResolveCount = 0;
  uint32_t ResolvedAdler = 0;
  SymbolResolver Resolver;

  void Run() override {
    if (Resolving) {
      // With a whole window before it no reference can fail.
      Resolver.Resolve(Symbols, ResolveCount, Window, WindowBytes, Resolved->Data);
      ResolvedAdler = Adler32(Adler32Start, Resolved->Data, Resolved->Length);
      return;
    }
    if (Guess) {
      RunGuess();
      return;
    }
    Outcome = RestorePiece(Inflate, In, Length, Out->Data, Out->Capacity);
    Out->Length = Outcome.Produced;
    Adler = Adler32(Adler32Start, Out->Data, Outcome.Produced);
  }

  void RunGuess() {
    const size_t n = Length + Extra;
    const uint64_t end = uint64_t{Length} * 8;
    // A header that only looks right decodes a block of noise, then fails at the next header
    // well before the piece's end: the next candidate is tried then. A true start runs on to the
    // end, to the room's, or to the stream's.
    for (uint64_t look = 0;; look = From + 1) {
      From = FromStart ? 0 : Finder.Find(In, n, look, std::min(end, FindBits));
      if (From == NoBlockStart) {
        Out->Length = 0;
        SymbolCount = 0;
        To = From;
        return;
      }
      if (Attempt(n, end) || FromStart) return;
    }
  }

  // Restores from From; whether it looks like a true start.
  bool Attempt(size_t n, uint64_t end) {
    DeflateDecoder& decoder = Inflate.Decoder();
    Out->Length = 0;
    Adler = Adler32Start;
    const DeflateDecoder::Speculation s = decoder.Speculate(In, n, From, end, Symbols, SymbolRoom);
    SymbolCount = s.At.Wrote;
    To = s.At.Bit;
    Final = s.At.Final;
    if (s.Clean && !Final && To < end) {
      // Clean: the last WindowBytes symbols are all bytes, the window of the blocks that follow.
      for (size_t k = 0; k < WindowBytes; ++k)
        Window[k] = static_cast<uint8_t>(Symbols[SymbolCount - WindowBytes + k]);
      const DeflateDecoder::Stop stop =
          decoder.Decode(In, n, To, Out->Data, 0, Out->Capacity, Window, WindowBytes, end);
      Out->Length = stop.Wrote;
      To = stop.Bit;
      Final = stop.Final;
      Adler = Adler32(Adler32Start, Out->Data, Out->Length);
      if (!Final && To < end) return Out->Length >= Out->Capacity - Out->Capacity / 8;
    }
    // The stream's final block is followed by its trailer and, as every writer makes it, nothing
    // else.
    if (Final) return (To + 7) / 8 + TrailerBytes >= n;
    return To >= end || SymbolCount >= SymbolRoom - SymbolRoom / 8;
  }
};

// The payload's next bytes, read and XORed on a pool thread while the planning thread works on
// those before: the keystream was a quarter of that thread's time on many processors.
struct ReadAhead final : concurrency::GroupJob {
  Source* In = nullptr;
  uint8_t* Data = nullptr;
  size_t Room = 0;
  int64_t Read = 0;  // the bytes read, or < 0
  size_t Taken = 0;  // of them, those copied out
  bool Started = false;

  void Run() override { Read = In->Read(Data, Room); }
};

unsigned RestoreThreads(uint64_t payload, uint64_t expected, unsigned processors) {
  // Nothing to restore has nothing to restore side by side: any byte made is refused at once,
  // however long the stream of empty blocks before it.
  if (expected == 0) return 2;
  auto pieces_of = [](uint64_t bytes, uint64_t piece) { return (bytes + piece - 1) / piece; };
  const auto first_input = static_cast<uint64_t>(WriteBufferBytes / (2 * FirstOutPerIn));
  const uint64_t pieces =
      std::max(pieces_of(payload, first_input), pieces_of(expected, PieceBytes));
  if (pieces <= 1 || processors <= 1) return 2;
  return static_cast<unsigned>(std::min<uint64_t>(pieces, processors)) + 1;
}

StreamRestore::StreamRestore(concurrency::WorkerPool& pool) : pool_(pool) {}
StreamRestore::~StreamRestore() = default;

size_t StreamRestore::MemoryFor(size_t side_by_side) {
  const size_t places = side_by_side + 2;
  const size_t slot = PieceSlotBytes();
  // zlib's memory for each piece's inflater; the rest of it is in the job itself.
  const size_t own =
      side_by_side > 0
          ? places * (slot + Overlap + SymbolRoom * sizeof(uint16_t) + RawInflater::MemoryBytes()) +
                sizeof(SymbolResolver) + AheadBytes
          : 0;
  // The segment twice: its buffer, and the input's pages as the kernel reads them in for it
  // (under a memory limit they count, and cannot be reclaimed until read).
  return 2 * (2 * slot + Overlap) + own + places * sizeof(RestoreJob) +
         (places + 2) * WriteBufferBytes + Inflater::MemoryBytes();
}

bool StreamRestore::Prepare(size_t room) {
  if (pool_.Size() < 2) return false;
  if (jobs_) return true;
  // The pool has a thread per processor and one more; with one processor, pieces restored on
  // their own would only take time from the serial decoder. Where room is short, fewer pieces
  // are restored side by side, none at the least: the bytes are the same.
  side_by_side_ = pool_.Size() > 2 ? std::min<size_t>(pool_.Size() - 1, MaxSideBySide) : 0;
  while (side_by_side_ > 0 && MemoryFor(side_by_side_) > room) --side_by_side_;
  if (MemoryFor(side_by_side_) > room) return false;
  places_ = side_by_side_ + 2;
  const size_t slot = PieceSlotBytes();
  segment_ = Buffer(2 * slot + Overlap);
  // Only a piece restored on its own has its input copied out of the segment.
  if (side_by_side_ > 0) {
    inputs_ = Buffer(places_ * (slot + Overlap));
    symbols_ = Buffer(places_ * SymbolRoom * sizeof(uint16_t));
    resolver_.reset(new (std::nothrow) SymbolResolver);
    // Only with a thread of its own: behind the pieces on the pool it would hold up the chain.
    if (pool_.Size() >= side_by_side_ + 3) {
      ahead_buffer_ = Buffer(AheadBytes);
      ahead_.reset(new (std::nothrow) ReadAhead);
      if (!ahead_buffer_) ahead_.reset();  // read directly then
    }
  }
  jobs_.reset(new (std::nothrow) RestoreJob[places_]);
  // Buffers for the pieces on the pool, the serial decoder's and those being written.
  if (!segment_ || (side_by_side_ > 0 && (!inputs_ || !symbols_ || !resolver_)) || !jobs_ ||
      !writer_.Prepare(places_ + 2, WriteBufferBytes) || !output_.Prepare(places_ + 2) ||
      !serial_.Prepare()) {
    jobs_.reset();
    return false;
  }
  for (size_t k = 0; k < places_; ++k) {
    if (side_by_side_ == 0) continue;
    jobs_[k].Slot = inputs_.Data() + k * (slot + Overlap);
    jobs_[k].Symbols = reinterpret_cast<uint16_t*>(symbols_.Data()) + k * SymbolRoom;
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
  RestoreRun(StreamRestore& r, Source& in, concurrency::TaskGroup& group)
      : r_(r), in_(in), group_(group) {
    if (r.ahead_) r.ahead_->Started = false;
    for (size_t k = 0; k < r.places_; ++k) {
      r.jobs_[k].Out = nullptr;
      r.jobs_[k].InSegment = false;
      r.jobs_[k].Guess = false;
    }
  }

  // Restores the whole stream and checks its trailer; false when it is not restored.
  bool Chain();

 private:
  enum class Adoption { Adopted, Refused, Failed };

  bool Fill();
  bool PlanAhead();
  RestoreJob& Planned(size_t k) const { return r_.jobs_[(head_ + k) % r_.places_]; }
  RestoreJob& Front() const { return Planned(0); }
  bool Pop();
  bool Trailer(uint64_t consumed);
  Adoption Adopt(RestoreJob& p);
  // Of the planned pieces, those restored on their own, and those read where they lie in the
  // segment (no Fill then).
  size_t OnPool() const;
  size_t InSegment() const;

  StreamRestore& r_;
  Source& in_;
  concurrency::TaskGroup& group_;
  size_t pos_ = 0, filled_ = 0;  // the segment: read and XORed, planned up to pos_
  uint64_t base_ = 0;            // the stream's place of the segment's first byte
  bool eof_ = false;
  bool at_mark_ = false;         // the next piece to plan starts right after a mark
  bool planned_all_ = false;     // the stream's bytes are all planned
  size_t head_ = 0, count_ = 0;  // the planned pieces, in order
  // While the serial decoder is not active: the stream's bit where the output so far ends, a
  // block boundary.
  uint64_t proven_ = 0;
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
    base_ += pos_;
    pos_ = 0;
  }
  if (eof_ || filled_ == r_.segment_.Size()) return true;
  if (ReadAhead* a = r_.ahead_.get()) {
    // What the read-ahead has, then its next read started at once; eof once one came short.
    // It is waited for only while the segment holds less than a piece and what may follow it.
    const size_t enough = PieceSlotBytes() + Overlap;
    auto start = [&] {
      a->In = &in_;
      a->Data = r_.ahead_buffer_.Data();
      a->Room = r_.ahead_buffer_.Size();
      a->Taken = 0;
      a->Started = true;
      group_.Submit(*a);
    };
    while (!eof_ && filled_ < r_.segment_.Size()) {
      if (!a->Started) start();
      if (filled_ >= enough && !group_.Finished(*a)) break;
      if (!group_.WaitFinished(*a) || a->Read < 0) return false;
      const auto have = static_cast<size_t>(a->Read);
      const size_t n = std::min(have - a->Taken, r_.segment_.Size() - filled_);
      std::memcpy(r_.segment_.Data() + filled_, a->Data + a->Taken, n);
      filled_ += n;
      a->Taken += n;
      if (a->Taken < have) break;
      if (have < a->Room) {
        eof_ = true;
      } else {
        a->Started = false;
      }
    }
    if (!eof_ && !a->Started) start();
    return true;
  }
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
    // A guess's last block may run past its end: the segment holds that much more.
    if (filled_ - pos_ < slot + Overlap && !eof_) {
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
    if (OnPool() == r_.side_by_side_ &&
        (r_.schedule_.WouldRestoreAlone(at_mark_) || r_.schedule_.WouldGuess(at_mark_)))
      break;
    RestoreJob& p = Planned(count_);
    if (!group_.Finished(p)) {  // resolving still
      if (count_ > 0) break;
      if (!group_.WaitFinished(p)) return false;
    }
    p.Resolving = false;
    const uint8_t* data = r_.segment_.Data() + pos_;
    const PieceCut cut = r_.schedule_.Next(data, n, at_mark_, eof_);
    p.Length = cut.Length;
    p.Start = base_ + pos_;
    p.OnPool = cut.Alone || cut.Guess;
    p.Guess = cut.Guess;
    p.FromStart = at_mark_;
    p.Extra = p.Guess ? std::min(Overlap, n - cut.Length) : 0;
    // Only a piece on the pool needs its own copy: the serial decoder reads the segment.
    p.InSegment = !p.OnPool;
    if (p.InSegment) {
      p.In = r_.segment_.Data() + pos_;
    } else {
      p.In = p.Slot;
      std::memcpy(p.In, data, cut.Length + p.Extra);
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
  // A chained guess still resolving keeps its place until it is done (PlanAhead).
  if (p.OnPool && !p.Resolving) {
    if (!group_.WaitFinished(p)) return false;
    if (p.Out != nullptr) r_.output_.Release(p.Out);
    p.Out = nullptr;
  }
  p.InSegment = false;
  head_ = (head_ + 1) % r_.places_;
  --count_;
  return true;
}

// The four bytes behind the final block, which ended consumed bytes into the front piece
// (perhaps past it, where a guess ran on): the rest of it, the pieces planned after it, then the
// segment. The stream is right when they are the Adler-32 of all output and that output is
// exactly as long as expected.
bool StreamRestore::RestoreRun::Trailer(uint64_t consumed) {
  if (!r_.output_.Settle(true)) return false;
  uint8_t trailer[TrailerBytes];
  size_t have = 0;
  uint64_t skip = consumed;
  for (size_t k = 0; k < count_ && have < TrailerBytes; ++k) {
    const RestoreJob& p = Planned(k);
    if (skip >= p.Length) {
      skip -= p.Length;
      continue;
    }
    for (auto at = static_cast<size_t>(skip); at < p.Length && have < TrailerBytes; ++at)
      trailer[have++] = p.In[at];
    skip = 0;
  }
  while (have < TrailerBytes) {
    if (pos_ == filled_ && !Fill()) return false;
    if (pos_ == filled_) return false;  // cut short
    if (skip > 0) {
      const auto step = static_cast<size_t>(std::min<uint64_t>(skip, filled_ - pos_));
      pos_ += step;
      skip -= step;
      continue;
    }
    trailer[have++] = r_.segment_.Data()[pos_++];
  }
  return Load32Be(trailer) == r_.output_.Adler() && r_.output_.Total() == r_.output_.Expected();
}

// Chains a guess that starts where the output so far ends: its symbols resolved with the last
// 32 KiB of that output, then its bytes. Refused, with nothing queued, where a symbol reaches
// before the stream's start (zlib's verdict is then the serial decoder's to give).
StreamRestore::RestoreRun::Adoption StreamRestore::RestoreRun::Adopt(RestoreJob& p) {
  const size_t n = p.SymbolCount;
  if (n > LeastPromised && r_.output_.Recent().Length() == WindowBytes) {
    if (n + p.Out->Length > r_.output_.Expected() - r_.output_.Total()) return Adoption::Failed;
    // The guess's own buffer where it made no bytes after its symbols (most often, on text):
    // another would hold one of the writer's buffers for nothing.
    concurrency::WriteJob* resolved = p.Out;
    if (resolved->Length == 0) {
      p.Out = nullptr;
    } else if ((resolved = r_.output_.Acquire()) == nullptr) {
      return Adoption::Failed;
    }
    // The last window's worth now, for what follows; the rest on the pool, made in order.
    const History& h = r_.output_.Recent();
    const size_t tail = WindowBytes;
    r_.resolver_->Resolve(p.Symbols + n - tail, tail, h.Data(), h.Length(),
                          resolved->Data + n - tail);
    std::memcpy(p.Window, h.Data(), WindowBytes);
    resolved->Length = n;
    p.Resolved = resolved;
    p.ResolveCount = n - tail;
    p.Resolving = true;
    group_.Submit(p);
    r_.output_.Promise(resolved, tail, p, &p.ResolvedAdler);
  } else if (n > 0) {
    concurrency::WriteJob* resolved = r_.output_.Acquire();
    if (resolved == nullptr) return Adoption::Failed;
    const History& h = r_.output_.Recent();
    if (!r_.resolver_->Resolve(p.Symbols, p.SymbolCount, h.Data(), h.Length(), resolved->Data)) {
      r_.output_.Release(resolved);
      return Adoption::Refused;
    }
    resolved->Length = p.SymbolCount;
    if (!r_.output_.Queue(resolved, Adler32(Adler32Start, resolved->Data, p.SymbolCount)))
      return Adoption::Failed;
  }
  concurrency::WriteJob* out = p.Out;
  p.Out = nullptr;
  const size_t bytes = out != nullptr ? out->Length : 0;
  if (out != nullptr && bytes == 0) {
    r_.output_.Release(out);
  } else if (out != nullptr && !r_.output_.Queue(out, p.Adler)) {
    return Adoption::Failed;
  }
  r_.schedule_.Adopted(static_cast<size_t>((p.To - p.From) / 8), p.SymbolCount + bytes);
  if (!p.FromStart) ++r_.guessed_;
  return Adoption::Adopted;
}

bool StreamRestore::RestoreRun::Chain() {
  if (!Fill()) return false;
  if (filled_ < ZlibHeaderBytes || !ZlibHeaderAccepted(r_.segment_.Data())) return false;
  pos_ = ZlibHeaderBytes;
  proven_ = uint64_t{ZlibHeaderBytes} * 8;
  at_mark_ = true;  // the first block starts with no history, as a piece does
  for (;;) {
    if (!PlanAhead()) return false;
    if (count_ == 0) return false;  // no final block
    RestoreJob& p = Front();
    const uint64_t first = p.Start * 8, last = first + uint64_t{p.Length} * 8;
    // Where the serial decoder starts in the piece, when it is not active already.
    uint64_t from = 0;
    if (!r_.serial_.Active()) {
      if (proven_ >= last) {  // a guess before ran past it
        if (!Pop()) return false;
        continue;
      }
      from = proven_ - first;
    }
    if (p.OnPool && !p.Guess) {
      // Where the serial decoder reaches the piece's start on a block boundary, the piece's own
      // restore is the serial one if it ended on a boundary too.
      if (r_.serial_.Active()) {
        if (!r_.serial_.OnBoundary())
          r_.schedule_.Wasted();
        else if (!r_.serial_.Leave())
          return false;
      }
      // After waste, a piece still under way is not waited for.
      const bool wait =
          !r_.serial_.Active() && from == 0 && (!r_.schedule_.Doubtful() || group_.Finished(p));
      if (wait) {
        if (!group_.WaitFinished(p)) return false;
        const PieceOutcome o = p.Outcome;
        if (o.Consumed > 0) {  // proven as far as that
          concurrency::WriteJob* out = p.Out;
          p.Out = nullptr;
          if (!r_.output_.Queue(out, p.Adler)) return false;
        }
        switch (o.End) {
          case PieceEnd::StreamEnd:
            return Trailer(o.Consumed);
          case PieceEnd::Boundary:
            r_.schedule_.Adopted(o.Consumed, o.Produced);
            proven_ = last;
            if (!Pop()) return false;
            continue;
          case PieceEnd::RoomFull:
            // A denser stretch than the last: the rest is a piece of its own.
            r_.schedule_.Restored(o.Consumed, o.Produced);
            p.In += o.Consumed;
            p.Length -= o.Consumed;
            p.Start += o.Consumed;
            proven_ = p.Start * 8;
            if ((p.Out = r_.output_.Acquire()) == nullptr) return false;
            group_.Submit(p);
            continue;
          case PieceEnd::Failed:
            r_.schedule_.Wasted();
            p.In += o.Consumed;  // the serial decoder takes the rest
            p.Length -= o.Consumed;
            p.Start += o.Consumed;
            proven_ = p.Start * 8;
            break;
        }
      }
    } else if (p.OnPool) {
      // A guess counts only where what came before ends exactly at its start: the serial
      // decoder is taken there, to the first boundary at or past it.
      if (!r_.schedule_.Doubtful() || group_.Finished(p)) {
        if (!group_.WaitFinished(p)) return false;
        bool adopt = false;
        if (p.From == NoBlockStart || p.To == p.From) {
          r_.schedule_.Wasted(true);
        } else {
          size_t skip = 0;  // bytes of the piece the serial decoder starts after
          if (!r_.serial_.Active() && from < p.From) {
            // A block the finder cannot see (fixed codes, say) lies before the guess's start:
            // the serial decoder bridges the gap from the last proven boundary.
            skip = static_cast<size_t>(from / 8);
            r_.serial_.Start(r_.output_, static_cast<unsigned>(from % 8));
          }
          if (r_.serial_.Active()) {
            size_t used;
            const SerialDecoder::Result step =
                r_.serial_.Decode(p.In + skip, p.Length - skip, &used, p.From - uint64_t{skip} * 8);
            if (step == SerialDecoder::Result::Failed) return false;
            if (step == SerialDecoder::Result::StreamEnd) return Trailer(skip + used);
            if (step == SerialDecoder::Result::InputUsed) {  // no boundary from its start on
              r_.schedule_.Wasted(true);
              if (!Pop()) return false;
              continue;
            }
            if (!r_.serial_.Leave()) return false;
            from = uint64_t{skip} * 8 + r_.serial_.StopBit();
            proven_ = first + from;
          }
          adopt = from == p.From || SameStoredBlock(p.In, p.Length + p.Extra, p.From, from);
          if (!adopt) r_.schedule_.Wasted(true);
        }
        if (adopt) {
          const Adoption a = Adopt(p);
          if (a == Adoption::Failed) return false;
          if (a == Adoption::Adopted) {
            proven_ = first + p.To;
            if (p.Final) return Trailer((p.To + 7) / 8);
            if (proven_ >= last) {
              if (!Pop()) return false;
              continue;
            }
            from = p.To;  // it ended early: the serial decoder takes the rest
          } else {
            r_.schedule_.Wasted(true);
          }
        }
      }
    }
    if (!r_.serial_.Active()) r_.serial_.Start(r_.output_, static_cast<unsigned>(from % 8));
    const auto skip = static_cast<size_t>(from / 8);
    // What the decoder holds counts: learned from the queued output alone, a short stretch
    // seemed to make nothing, and the next piece went to the serial decoder whole.
    const uint64_t before = r_.output_.Total() + r_.serial_.Held();
    // The next piece, where it follows in the segment for the serial decoder too: the block
    // that crosses this one's end is decoded whole, by our decoder, not zlib.
    size_t ahead = 0;
    if (count_ > 1) {
      if (Planned(1).InSegment && Planned(1).In == p.In + p.Length) ahead = Planned(1).Length;
    } else if (r_.side_by_side_ == 0 && p.InSegment) {
      // None planned yet (the segment is refilled only once p is done): with nothing restored
      // on its own, the next piece starts with the bytes read after p, wherever they move to.
      const uint8_t* after = p.In + p.Length;
      const uint8_t* read = r_.segment_.Data() + filled_;
      if (after <= read) ahead = static_cast<size_t>(read - after);
    }
    size_t used;
    const SerialDecoder::Result step =
        r_.serial_.Decode(p.In + skip, p.Length - skip, &used, UINT64_MAX, ahead);
    if (step == SerialDecoder::Result::Failed) return false;
    r_.schedule_.Restored(used,
                          static_cast<size_t>(r_.output_.Total() + r_.serial_.Held() - before));
    if (step == SerialDecoder::Result::StreamEnd) return Trailer(skip + used);
    if (!Pop()) return false;
  }
}

PayloadStatus StreamRestore::Run(Source& in, Sink& out, SealContext* seal, uint64_t expected) {
  KeystreamSource source(in, seal, PayloadLimit);
  concurrency::TaskGroup group(pool_);
  serial_.Abandon();
  schedule_.Reset(PieceSlotBytes(), writer_.Capacity(), side_by_side_ > 0);
  writer_.Start(group, out);
  output_.Start(writer_, group, expected);

  guessed_ = 0;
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

}  // namespace kelvaro::restore
