#include "restore/restore.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cipher/keystream.h"
#include "common/byte_order.h"
#include "common/check.h"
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
// A guess inside a long block starts at its piece's first bit with the block's codes, and counts
// from its first symbol this far on: decoded from a wrong bit, the codes fall into step with the
// stream's within a few symbols (91 at most in 20,000 starts, docs/performance.md). The piece
// before ends at that same symbol.
constexpr uint64_t InStepBits = 8192;
// Starts a bit further on where the walk into step meets an invalid code.
constexpr uint64_t InStepTries = 32;
// How often such a guess looks whether its symbols are clean, as a guess does at a block's end.
constexpr size_t CleanStep = size_t{64} << 10;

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

struct PiecePlace;

// A piece that starts at a mark, restored alone on the pool: from no history, to its end. A
// mark need not reset the history (another writer's sync flush, pigz's blocks): where the piece
// fails before any boundary, it is a guess from its start instead (Guessed), as its place's
// GuessJob would make it.
struct AloneJob final : concurrency::GroupJob {
  PiecePlace* At = nullptr;
  PieceOutcome Outcome{};
  uint32_t Adler = 0;  // of Outcome.Produced bytes of At's output
  bool Guessed = false;

  void Run() override;
};

// A guess: the piece's input goes Extra bytes past its length; restored from bit 0 when
// FromStart, else from a block start found in it, to the first block boundary at or past its
// end. Its output is SymbolCount symbols, then the place's output bytes (Adler covers them),
// from bit From to bit To of the input (From == To: none).
// InBlock: the piece lies inside a long block whose codes are Given: restored from its first
// symbol at or past InStepBits to the first at or past InStepBits beyond its end (or a block
// boundary, or the final block's end), where it EndsInside that block (or a later one), its
// decoder paused there. Where its walk finds no such symbol, the job guesses from a block start
// instead, and InBlock is false once it is done.
struct GuessJob final : concurrency::GroupJob {
  PiecePlace* At = nullptr;
  bool FromStart = false;
  size_t Extra = 0;
  uint64_t From = 0, To = 0;
  size_t SymbolCount = 0;
  bool Final = false;
  uint32_t Adler = 0;
  BlockFinder Finder;
  bool InBlock = false;
  bool EndsInside = false;
  DeflateDecoder::BlockState Given;

  void Run() override;

 private:
  bool Attempt(size_t n, uint64_t end);
  void RunInBlock();
};

// A chained guess's first Count symbols (all but the last window's worth, which the chain
// resolved itself), resolved on the pool after the Window bytes of output before them into
// Out; Adler covers all of Out. With a whole window before them no reference can fail.
struct ResolveJob final : concurrency::GroupJob {
  const uint16_t* Symbols = nullptr;
  size_t Count = 0;
  const uint8_t* Window = nullptr;
  concurrency::WriteJob* Out = nullptr;
  uint32_t Adler = 0;
  SymbolResolver Resolver;

  void Run() override {
    Resolver.Resolve(Symbols, Count, Window, WindowBytes, Out->Data);
    Adler = Adler32(Adler32Start, Out->Data, Out->Length);
  }
};

// Who restores a planned piece.
enum class Restorer : uint8_t { Serial, Alone, Guess };

// A place in the ring of planned pieces. Prepared once: the copy of a piece's input (when it is
// restored on the pool), a guess's symbols and window, and the inflater of the job that restores
// it. Planned: the piece, and which job restores it; a guess's place is held, once chained, until
// its symbols are resolved.
struct PiecePlace {
  uint8_t* Slot = nullptr;
  uint16_t* Symbols = nullptr;
  kelvaro::Inflater Inflate;
  // A guess's window: the bytes before its clean blocks while it runs; the output before its
  // symbols while they are resolved. Written at construction, as the decoder's tables.
  uint8_t Window[WindowBytes] = {};

  Restorer By = Restorer::Serial;
  uint8_t* In = nullptr;
  size_t Length = 0;
  uint64_t Start = 0;                    // its first byte's place in the stream
  bool InSegment = false;                // In points into the segment, not the slot
  concurrency::WriteJob* Out = nullptr;  // the output of its job on the pool, until chained
  bool Resolving = false;                // Resolve is submitted and may not have finished

  AloneJob Alone;
  GuessJob Guess;
  ResolveJob Resolve;

  bool OnPool() const { return By != Restorer::Serial; }
  // The job that restores it on the pool.
  const concurrency::GroupJob& Job() const {
    return By == Restorer::Alone ? static_cast<const concurrency::GroupJob&>(Alone) : Guess;
  }
  uint64_t FirstBit() const { return Start * 8; }
  uint64_t EndBit() const { return (Start + Length) * 8; }
  // Drops the first n bytes, proven already.
  void Advance(size_t n) {
    In += n;
    Length -= n;
    Start += n;
  }
};

void AloneJob::Run() {
  PiecePlace& p = *At;
  Outcome = RestorePiece(p.Inflate, p.In, p.Length, p.Out->Data, p.Out->Capacity);
  Guessed = Outcome.End == PieceEnd::Failed && Outcome.Consumed == 0;
  if (Guessed) {
    p.Guess.FromStart = true;
    p.Guess.Extra = 0;  // it ends at a mark, a block boundary if any is
    p.Guess.Run();
    return;
  }
  p.Out->Length = Outcome.Produced;
  Adler = Adler32(Adler32Start, p.Out->Data, Outcome.Produced);
}

void GuessJob::Run() {
  EndsInside = false;
  if (InBlock) {
    RunInBlock();
    if (From != NoBlockStart) return;
    // Not into step inside the block (it ended before the piece): a block start, then.
    InBlock = false;
  }
  const size_t n = At->Length + Extra;
  const uint64_t end = uint64_t{At->Length} * 8;
  // A header that only looks right decodes a block of noise, then fails at the next header
  // well before the piece's end: the next candidate is tried then. A true start runs on to the
  // end, to the room's, or to the stream's.
  for (uint64_t look = 0;; look = From + 1) {
    From = FromStart ? 0 : Finder.Find(At->In, n, look, std::min(end, FindBits));
    if (From == NoBlockStart) {
      At->Out->Length = 0;
      SymbolCount = 0;
      To = From;
      return;
    }
    if (Attempt(n, end) || FromStart) return;
  }
}

// Restores from From; whether it looks like a true start.
bool GuessJob::Attempt(size_t n, uint64_t end) {
  PiecePlace& p = *At;
  concurrency::WriteJob& out = *p.Out;
  DeflateDecoder& decoder = p.Inflate.Decoder();
  out.Length = 0;
  Adler = Adler32Start;
  const DeflateDecoder::Speculation s =
      decoder.Speculate(p.In, n, From, end, p.Symbols, SymbolRoom);
  SymbolCount = s.At.Wrote;
  To = s.At.Bit;
  Final = s.At.Final;
  if (s.Clean && !Final && To < end) {
    // Clean: the last WindowBytes symbols are all bytes, the window of the blocks that follow.
    for (size_t k = 0; k < WindowBytes; ++k)
      p.Window[k] = static_cast<uint8_t>(p.Symbols[SymbolCount - WindowBytes + k]);
    const DeflateDecoder::Stop stop =
        decoder.Decode(p.In, n, To, out.Data, 0, out.Capacity, p.Window, WindowBytes, end);
    out.Length = stop.Wrote;
    To = stop.Bit;
    Final = stop.Final;
    Adler = Adler32(Adler32Start, out.Data, out.Length);
    if (!Final && To < end) return out.Length >= out.Capacity - out.Capacity / 8 || stop.NoRoom;
  }
  // The stream's final block is followed by its trailer and, as every writer makes it, nothing
  // else.
  if (Final) return (To + 7) / 8 + TrailerBytes >= n;
  // A false start fails inside its first block: whole blocks taken, then one longer than the
  // room left (libdeflate's long blocks at its highest level), are a start worth chaining.
  return To >= end || SymbolCount >= SymbolRoom - SymbolRoom / 8 || (s.At.NoRoom && To > From);
}

void GuessJob::RunInBlock() {
  PiecePlace& p = *At;
  concurrency::WriteJob& out = *p.Out;
  DeflateDecoder& decoder = p.Inflate.Decoder();
  const size_t n = p.Length + Extra;
  const uint64_t end = uint64_t{p.Length} * 8 + InStepBits;
  out.Length = 0;
  Adler = Adler32Start;
  SymbolCount = 0;
  Final = false;
  From = To = NoBlockStart;
  // Into step first: the symbols of that walk are thrown away. Out of step it may meet an invalid
  // code or an end of the block: it starts again a bit further on.
  for (uint64_t first = 0; first < InStepTries && From == NoBlockStart; ++first) {
    decoder.EnterBlock(Given);
    const DeflateDecoder::Stop s =
        decoder.SpeculateOn(p.In, n, first, InStepBits, p.Symbols, 0, SymbolRoom, InStepBits).At;
    if (s.Paused == DeflateDecoder::Stop::Pause::Input && s.Bit >= InStepBits &&
        decoder.BlocksBegun() == 0)
      From = s.Bit;
  }
  if (From == NoBlockStart) return;
  To = From;
  // A stop that is neither a boundary nor a symbol of a block paused inside proves nothing.
  const auto inside_at = [&](const DeflateDecoder::Stop& s) {
    return s.Paused == DeflateDecoder::Stop::Pause::Room ||
           (s.Paused == DeflateDecoder::Stop::Pause::Input && s.Bit >= end);
  };
  // Symbols a stretch at a time: once the last window's worth holds no reference, what follows
  // is decoded as bytes, as after a clean block.
  size_t made = 0;
  uint64_t bit = From;
  bool clean_inside = false;
  for (;;) {
    const size_t room = std::min(SymbolRoom, made + CleanStep);
    const DeflateDecoder::Speculation s =
        decoder.SpeculateOn(p.In, n, bit, end, p.Symbols, made, room, end);
    if (s.At.Broken) return;
    made = s.At.Wrote;
    bit = s.At.Bit;
    // Short of the whole room, a stretch's room always holds more than one symbol.
    const bool more = s.At.Paused == DeflateDecoder::Stop::Pause::Room && room < SymbolRoom;
    clean_inside = more && made >= WindowBytes && NoReference(p.Symbols, made - WindowBytes, made);
    if (more && !clean_inside) continue;
    if (s.At.Paused != DeflateDecoder::Stop::Pause::None && !clean_inside) {
      if (inside_at(s.At) && decoder.SaveBlock(nullptr)) {
        SymbolCount = made;
        To = bit;
        EndsInside = true;
      }
      return;
    }
    SymbolCount = made;
    To = bit;
    Final = s.At.Final;
    if (!clean_inside && (!s.Clean || Final || To >= end)) return;
    break;
  }
  // Where the bytes cannot go on, the guess ends at the block boundary it reached, or at nothing
  // where it is inside a block whose state the decoder no longer holds.
  const auto give_up = [&] {
    if (clean_inside) {
      SymbolCount = 0;
      To = From;
    }
  };
  for (size_t k = 0; k < WindowBytes; ++k)
    p.Window[k] = static_cast<uint8_t>(p.Symbols[SymbolCount - WindowBytes + k]);
  const DeflateDecoder::Stop w = decoder.DecodeOn(p.In, n, To, out.Data, 0, out.Capacity, p.Window,
                                                  WindowBytes, end, SIZE_MAX, end, true);
  if (w.Broken) return give_up();
  if (w.Paused != DeflateDecoder::Stop::Pause::None) {
    if (!inside_at(w) || !decoder.SaveBlock(nullptr)) return give_up();
    EndsInside = true;
  }
  out.Length = w.Wrote;
  To = w.Bit;
  Final = w.Final;
  Adler = Adler32(Adler32Start, out.Data, out.Length);
}

// The states of blocks the chain keeps: the one the proven bit lies inside, and the long block
// the guesses planned start inside. Taken before a run, as the decoders' tables.
struct ChainBlocks {
  DeflateDecoder::BlockState Proven, Long;
};

// The payload's next bytes, read and XORed on a pool thread while the planning thread works on
// those before: on many processors the keystream would otherwise hold up that one thread.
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
  // zlib's memory for each place's inflater; the rest of it is in the place itself.
  const size_t own =
      side_by_side > 0
          ? places * (slot + Overlap + SymbolRoom * sizeof(uint16_t) + RawInflater::MemoryBytes()) +
                sizeof(SymbolResolver) + AheadBytes
          : 0;
  // The segment twice: its buffer, and the input's pages as the kernel reads them in for it
  // (under a memory limit they count, and cannot be reclaimed until read).
  return 2 * (2 * slot + Overlap) + own + places * sizeof(PiecePlace) + sizeof(ChainBlocks) +
         (places + 2) * WriteBufferBytes + Inflater::MemoryBytes();
}

bool StreamRestore::Prepare(size_t room) {
  KELVARO_CHECK(!prepared_);
  prepared_ = true;
  if (pool_.Size() < 2) return false;
  // The pool has a thread per processor and one more; with one processor, pieces restored on
  // their own would only take time from the serial decoder. Twice as many pieces as threads are
  // on the pool at once, so that one waiting to be chained leaves no thread idle while the
  // planning thread waits for the one before it. Where room is short, fewer pieces are restored
  // side by side, none at the least: the bytes are the same.
  side_by_side_ = pool_.Size() > 2 ? std::min<size_t>(2 * (pool_.Size() - 1), MaxSideBySide) : 0;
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
  ring_.reset(new (std::nothrow) PiecePlace[places_]);
  blocks_.reset(new (std::nothrow) ChainBlocks);
  // Buffers for the pieces on the pool, the serial decoder's and those being written.
  if (!segment_ || (side_by_side_ > 0 && (!inputs_ || !symbols_ || !resolver_)) || !ring_ ||
      !blocks_ || !writer_.Prepare(places_ + 2, WriteBufferBytes) ||
      !output_.Prepare(places_ + 2) || !serial_.Prepare()) {
    ring_.reset();
    return false;
  }
  for (size_t k = 0; k < places_; ++k) {
    PiecePlace& p = ring_[k];
    p.Alone.At = p.Guess.At = &p;
    if (side_by_side_ == 0) continue;
    // A guess after fixed codes takes about twice the work of the serial decoder it spares: with
    // two processors, the main thread's and one for the pieces, it costs more than it saves.
    p.Guess.Finder.LookForFixedBlocks(pool_.Size() > 3);
    p.Slot = inputs_.Data() + k * (slot + Overlap);
    p.Symbols = reinterpret_cast<uint16_t*>(symbols_.Data()) + k * SymbolRoom;
    if (!p.Inflate.Prepare()) {
      ring_.reset();
      return false;
    }
  }
  return true;
}

// Where the output so far ends in the stream: on a proven block boundary, or before a symbol
// inside a block of codes whose state it keeps, at a bit the cursor holds; or inside the serial
// decoder, which alone knows how far it has gone. Only the cursor moves between the two, so the
// proven bit is never read while the decoder is under way.
class ChainCursor {
 public:
  ChainCursor(SerialDecoder& serial, RestoredOutput& output, DeflateDecoder::BlockState& block)
      : serial_(serial), output_(output), block_(block) {}

  bool InSerial() const { return serial_.Active(); }
  // The stream's bit where the output so far ends: a block boundary unless Inside().
  uint64_t Proven() const {
    KELVARO_CHECK(!InSerial());
    return proven_;
  }
  bool Inside() const {
    KELVARO_CHECK(!InSerial());
    return inside_;
  }
  // The block the proven bit lies inside.
  const DeflateDecoder::BlockState& Block() const { return block_; }
  void Prove(uint64_t bit) {
    KELVARO_CHECK(!InSerial());
    proven_ = bit;
    inside_ = false;
  }
  // A bit before a symbol inside the block that decoder paused in. False where it did not pause so.
  bool ProveInside(uint64_t bit, const DeflateDecoder& decoder) {
    KELVARO_CHECK(!InSerial());
    proven_ = bit;
    inside_ = decoder.SaveBlock(&block_);
    return inside_;
  }
  // The serial decoder goes on from the proven bit, with the history it has there; its first
  // input is the byte that bit lies in.
  SerialDecoder& StartSerial() {
    KELVARO_CHECK(!InSerial());
    const auto first = static_cast<unsigned>(proven_ % 8);
    if (inside_) {
      serial_.StartInside(output_, first, block_);
    } else {
      serial_.Start(output_, first);
    }
    return serial_;
  }
  SerialDecoder& Serial() {
    KELVARO_CHECK(InSerial());
    return serial_;
  }
  // The serial decoder, on a block boundary or stopped before a symbol inside a block at bit of
  // the stream, queues what it holds and leaves the output to what follows. False as its Decode
  // fails.
  bool LeaveSerial(uint64_t bit) {
    proven_ = bit;
    inside_ = serial_.SaveBlock(&block_);
    // Inside a block it could not save (a stored one) it would take a symbol for a boundary.
    KELVARO_CHECK(inside_ || !serial_.Inside());
    return serial_.Leave();
  }

 private:
  SerialDecoder& serial_;
  RestoredOutput& output_;
  DeflateDecoder::BlockState& block_;
  uint64_t proven_ = 0;
  bool inside_ = false;
};

// One restore's state, made fresh for each run over the restore's prepared buffers: the segment
// of input read and XORed, the planned pieces in order (a ring over the places) and the cursor.
class StreamRestore::RestoreRun {
 public:
  RestoreRun(StreamRestore& r, Source& in, concurrency::TaskGroup& group)
      : r_(r), in_(in), group_(group), cursor_(r.serial_, r.output_, r.blocks_->Proven) {
    if (r.ahead_) r.ahead_->Started = false;
    // The last run's group was joined: nothing of it runs.
    for (size_t k = 0; k < r.places_; ++k) {
      PiecePlace& p = r.ring_[k];
      p.Out = nullptr;
      p.InSegment = false;
      p.By = Restorer::Serial;
      p.Resolving = false;
    }
  }

  // Restores the whole stream and checks its trailer; false when it is not restored.
  bool Chain();

 private:
  enum class Adoption { Adopted, Refused, Failed };
  // What chaining the front piece came to: go round again (it is dropped, or started again on
  // the pool), the serial decoder's turn from the cursor on, or the run's end and its verdict.
  enum class Turn { Again, Serial, Restored, NotRestored };

  bool Fill();
  bool PlanAhead();
  PiecePlace& Planned(size_t k) const { return r_.ring_[(head_ + k) % r_.places_]; }
  PiecePlace& Front() const { return Planned(0); }
  bool Pop();
  Turn PopTurn() { return Pop() ? Turn::Again : Turn::NotRestored; }
  bool Trailer(uint64_t consumed);
  Turn TrailerTurn(uint64_t consumed) {
    return Trailer(consumed) ? Turn::Restored : Turn::NotRestored;
  }
  Turn ChainAlone(PiecePlace& p);
  Turn ChainGuess(PiecePlace& p);
  Turn ChainInBlock(PiecePlace& p);
  Turn ChainSerial(PiecePlace& p);
  // The chain is inside a block that spans a piece: the guesses planned from now on start inside
  // it, and those planned that found no block start are made again so.
  void LongBlock();
  Turn AdoptedTurn(PiecePlace& p);
  // The serial decoder from where the output so far ends to the first block boundary at or past
  // bit stop of the piece (or, with inside, its first symbol inside a block there), and left
  // there: true, the cursor holding that bit; else false with the turn it came to.
  bool Bridge(PiecePlace& p, uint64_t stop, bool inside, Turn* turn);
  Adoption Adopt(PiecePlace& p);
  // Of the planned pieces, those restored on the pool, and those read where they lie in the
  // segment (no Fill then).
  size_t OnPool() const;
  size_t InSegment() const;

  StreamRestore& r_;
  Source& in_;
  concurrency::TaskGroup& group_;
  ChainCursor cursor_;
  size_t pos_ = 0, filled_ = 0;  // the segment: read and XORed, planned up to pos_
  uint64_t base_ = 0;            // the stream's place of the segment's first byte
  bool eof_ = false;
  bool at_mark_ = false;         // the next piece to plan starts right after a mark
  bool planned_all_ = false;     // the stream's bytes are all planned
  size_t head_ = 0, count_ = 0;  // the planned pieces, in order
  bool long_block_ = false;      // inside one whose codes are r_.blocks_->Long
};

size_t StreamRestore::RestoreRun::OnPool() const {
  size_t n = 0;
  for (size_t k = 0; k < count_; ++k) n += Planned(k).OnPool() ? 1 : 0;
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
    PiecePlace& p = Planned(count_);
    if (p.Resolving && !group_.Finished(p.Resolve)) {
      if (count_ > 0) break;
      if (!group_.WaitFinished(p.Resolve)) return false;
    }
    p.Resolving = false;
    const uint8_t* data = r_.segment_.Data() + pos_;
    const PieceCut cut = r_.schedule_.Next(data, n, at_mark_, eof_);
    p.Length = cut.Length;
    p.Start = base_ + pos_;
    p.By = cut.Guess ? Restorer::Guess : cut.Alone ? Restorer::Alone : Restorer::Serial;
    const size_t extra = cut.Guess ? std::min(Overlap, n - cut.Length) : 0;
    // Only a piece on the pool needs its own copy: the serial decoder reads the segment.
    p.InSegment = !p.OnPool();
    if (p.InSegment) {
      p.In = r_.segment_.Data() + pos_;
    } else {
      p.In = p.Slot;
      std::memcpy(p.In, data, cut.Length + extra);
      if ((p.Out = r_.output_.Acquire()) == nullptr) return false;
    }
    if (p.By == Restorer::Alone) group_.Submit(p.Alone);
    if (p.By == Restorer::Guess) {
      p.Guess.FromStart = at_mark_;
      p.Guess.Extra = extra;
      p.Guess.InBlock = long_block_ && !at_mark_;
      if (p.Guess.InBlock) p.Guess.Given = r_.blocks_->Long;
      group_.Submit(p.Guess);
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
  PiecePlace& p = Front();
  // A chained guess was joined before; its place is held while it resolves (PlanAhead).
  if (p.OnPool() && !p.Resolving) {
    if (!group_.WaitFinished(p.Job())) return false;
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
    const PiecePlace& p = Planned(k);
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
StreamRestore::RestoreRun::Adoption StreamRestore::RestoreRun::Adopt(PiecePlace& p) {
  const GuessJob& g = p.Guess;
  const size_t n = g.SymbolCount;
  RestoredOutput& output = r_.output_;
  if (n > LeastPromised && output.Recent().Length() == WindowBytes) {
    if (n + p.Out->Length > output.Expected() - output.Total()) return Adoption::Failed;
    // The guess's own buffer where it made no bytes after its symbols (most often, on text):
    // another would hold one of the writer's buffers for nothing.
    concurrency::WriteJob* resolved = p.Out;
    if (resolved->Length == 0) {
      p.Out = nullptr;
    } else if ((resolved = output.Acquire()) == nullptr) {
      return Adoption::Failed;
    }
    // The last window's worth now, for what follows; the rest on the pool, made in order.
    const History& h = output.Recent();
    const size_t tail = WindowBytes;
    r_.resolver_->Resolve(p.Symbols + n - tail, tail, h.Data(), h.Length(),
                          resolved->Data + n - tail);
    std::memcpy(p.Window, h.Data(), WindowBytes);
    resolved->Length = n;
    ResolveJob& j = p.Resolve;
    j.Symbols = p.Symbols;
    j.Count = n - tail;
    j.Window = p.Window;
    j.Out = resolved;
    p.Resolving = true;
    group_.Submit(j);
    output.Promise(resolved, tail, j, &j.Adler);
  } else if (n > 0) {
    concurrency::WriteJob* resolved = output.Acquire();
    if (resolved == nullptr) return Adoption::Failed;
    const History& h = output.Recent();
    if (!r_.resolver_->Resolve(p.Symbols, n, h.Data(), h.Length(), resolved->Data)) {
      output.Release(resolved);
      return Adoption::Refused;
    }
    resolved->Length = n;
    if (!output.QueueMade(resolved)) return Adoption::Failed;
  }
  concurrency::WriteJob* out = p.Out;
  p.Out = nullptr;
  const size_t bytes = out != nullptr ? out->Length : 0;
  if (out != nullptr && bytes == 0) {
    output.Release(out);
  } else if (out != nullptr && !output.Queue(out, g.Adler)) {
    return Adoption::Failed;
  }
  r_.schedule_.Adopted(static_cast<size_t>((g.To - g.From) / 8), n + bytes);
  ++(g.InBlock ? r_.guessed_in_blocks_ : g.FromStart ? r_.guessed_at_marks_ : r_.guessed_);
  return Adoption::Adopted;
}

// A piece restored alone counts where the output so far ends at its start, on a block boundary
// (the serial decoder's, if it got there).
StreamRestore::RestoreRun::Turn StreamRestore::RestoreRun::ChainAlone(PiecePlace& p) {
  if (cursor_.InSerial()) {
    if (!cursor_.Serial().OnBoundary())
      r_.schedule_.Wasted();
    else if (!cursor_.LeaveSerial(p.FirstBit()))
      return Turn::NotRestored;
  }
  // After waste, a piece still under way is not waited for.
  if (cursor_.InSerial() || cursor_.Proven() != p.FirstBit() || cursor_.Inside() ||
      (r_.schedule_.Doubtful() && !group_.Finished(p.Alone)))
    return Turn::Serial;
  long_block_ = false;
  if (!group_.WaitFinished(p.Alone)) return Turn::NotRestored;
  if (p.Alone.Guessed) {
    r_.schedule_.HistoryAcrossMarks();
    return ChainGuess(p);
  }
  const PieceOutcome o = p.Alone.Outcome;
  if (o.Consumed > 0) {  // proven as far as that
    concurrency::WriteJob* out = p.Out;
    p.Out = nullptr;
    if (!r_.output_.Queue(out, p.Alone.Adler)) return Turn::NotRestored;
  }
  switch (o.End) {
    case PieceEnd::StreamEnd:
      return TrailerTurn(o.Consumed);
    case PieceEnd::Boundary:
      r_.schedule_.Adopted(o.Consumed, o.Produced);
      cursor_.Prove(p.EndBit());
      return PopTurn();
    case PieceEnd::RoomFull:
      // A denser stretch than the last: the rest is a piece of its own.
      r_.schedule_.Restored(o.Consumed, o.Produced);
      p.Advance(o.Consumed);
      cursor_.Prove(p.FirstBit());
      if ((p.Out = r_.output_.Acquire()) == nullptr) return Turn::NotRestored;
      group_.Submit(p.Alone);
      return Turn::Again;
    case PieceEnd::Failed:
      r_.schedule_.Wasted();
      p.Advance(o.Consumed);  // the serial decoder takes the rest
      cursor_.Prove(p.FirstBit());
      return Turn::Serial;
  }
  return Turn::NotRestored;
}

// A guess counts only where what came before ends exactly at its start: the serial decoder is
// taken there, to the first boundary at or past it.
StreamRestore::RestoreRun::Turn StreamRestore::RestoreRun::ChainGuess(PiecePlace& p) {
  const GuessJob& g = p.Guess;
  if (r_.schedule_.Doubtful() && !group_.Finished(p.Job())) return Turn::Serial;
  if (!group_.WaitFinished(p.Job())) return Turn::NotRestored;
  if (g.InBlock) return ChainInBlock(p);
  // Planned before the long block was known, it looked for a block start inside one: no waste.
  const auto wasted = [&] {
    if (!long_block_) r_.schedule_.Wasted(true);
    return Turn::Serial;
  };
  if (g.From == NoBlockStart || g.To == g.From) return wasted();
  // A symbol inside a block is no block's start.
  if (!cursor_.InSerial() && cursor_.Inside() && cursor_.Proven() - p.FirstBit() >= g.From)
    return wasted();
  // A block the finder cannot see (fixed codes, say) lies before the guess's start: the serial
  // decoder bridges the gap from the last proven boundary.
  if (cursor_.InSerial() || cursor_.Proven() - p.FirstBit() < g.From) {
    Turn turn;
    if (!Bridge(p, g.From, false, &turn)) return turn;
  }
  const uint64_t at = cursor_.Proven() - p.FirstBit();  // on a block boundary
  if (at != g.From && !SameStoredBlock(p.In, p.Length + g.Extra, g.From, at)) return wasted();
  const Adoption a = Adopt(p);
  if (a == Adoption::Failed) return Turn::NotRestored;
  if (a == Adoption::Refused) return wasted();
  long_block_ = false;
  cursor_.Prove(p.FirstBit() + g.To);
  return AdoptedTurn(p);
}

// What follows a chained guess's end.
StreamRestore::RestoreRun::Turn StreamRestore::RestoreRun::AdoptedTurn(PiecePlace& p) {
  const GuessJob& g = p.Guess;
  if (g.Final) return TrailerTurn((g.To + 7) / 8);
  if (cursor_.Proven() >= p.EndBit()) return PopTurn();
  return Turn::Serial;  // it ended early: the serial decoder takes the rest
}

// A guess inside a long block (done) counts where the output so far ends before the very symbol
// it starts at, inside a block of the same codes: both decoders are then in the same state, and
// what follows is the same. The serial decoder is taken there, to its first symbol at or past
// InStepBits.
StreamRestore::RestoreRun::Turn StreamRestore::RestoreRun::ChainInBlock(PiecePlace& p) {
  const GuessJob& g = p.Guess;
  const auto wasted = [&] {
    r_.schedule_.Wasted(true);
    return Turn::Serial;
  };
  if (g.From == NoBlockStart || g.To == g.From) return wasted();
  if (cursor_.InSerial() || cursor_.Proven() - p.FirstBit() < g.From) {
    // Past the first symbol at InStepBits already: the guess is not in step.
    if (!cursor_.InSerial() && cursor_.Proven() - p.FirstBit() >= InStepBits) return wasted();
    Turn turn;
    if (!Bridge(p, InStepBits, true, &turn)) return turn;
  }
  if (cursor_.Proven() != p.FirstBit() + g.From || !cursor_.Inside() ||
      !cursor_.Block().SameAs(g.Given))
    return wasted();
  const Adoption a = Adopt(p);
  if (a == Adoption::Failed) return Turn::NotRestored;
  if (a == Adoption::Refused) return wasted();
  if (g.EndsInside) {
    if (!cursor_.ProveInside(p.FirstBit() + g.To, p.Inflate.Decoder())) return Turn::NotRestored;
    // Still inside the block it was given: the block is long yet.
    long_block_ = long_block_ && p.Inflate.Decoder().BlocksBegun() == 0;
  } else {
    cursor_.Prove(p.FirstBit() + g.To);
    long_block_ = false;
  }
  return AdoptedTurn(p);
}

bool StreamRestore::RestoreRun::Bridge(PiecePlace& p, uint64_t stop, bool inside, Turn* turn) {
  size_t skip = 0;  // bytes of the piece the serial decoder starts after
  if (!cursor_.InSerial()) {
    skip = static_cast<size_t>((cursor_.Proven() - p.FirstBit()) / 8);
    cursor_.StartSerial();
  }
  SerialDecoder& serial = cursor_.Serial();
  size_t used;
  const SerialDecoder::Result step =
      serial.Decode(p.In + skip, p.Length - skip, &used, stop - uint64_t{skip} * 8, 0, inside);
  if (step == SerialDecoder::Result::Failed) {
    *turn = Turn::NotRestored;
  } else if (step == SerialDecoder::Result::StreamEnd) {
    *turn = TrailerTurn(skip + used);
  } else if (step == SerialDecoder::Result::InputUsed) {  // no stop from its start on
    r_.schedule_.Wasted(true);
    *turn = PopTurn();
  } else if (!cursor_.LeaveSerial(p.FirstBit() + uint64_t{skip} * 8 + serial.StopBit())) {
    *turn = Turn::NotRestored;
  } else {
    return true;
  }
  return false;
}

void StreamRestore::RestoreRun::LongBlock() {
  long_block_ = true;
  r_.schedule_.LongBlock();
  for (size_t k = 1; k < count_; ++k) {
    PiecePlace& q = Planned(k);
    GuessJob& g = q.Guess;
    // Any block start it found inside the long block was a false one.
    if (q.By != Restorer::Guess || g.InBlock || g.FromStart || !group_.Finished(g)) continue;
    g.InBlock = true;
    g.Given = r_.blocks_->Long;
    group_.Submit(g);
  }
}

// The serial decoder through the front piece, from where the output so far ends.
StreamRestore::RestoreRun::Turn StreamRestore::RestoreRun::ChainSerial(PiecePlace& p) {
  size_t skip = 0;  // bytes of the piece the serial decoder starts after
  if (!cursor_.InSerial()) {
    skip = static_cast<size_t>((cursor_.Proven() - p.FirstBit()) / 8);
    cursor_.StartSerial();
  }
  SerialDecoder& serial = cursor_.Serial();
  // Inside a block at the piece's start, and in the same one at its end: a long block.
  const bool was_inside = serial.Inside();
  const uint64_t begun = serial.BlocksBegun();
  // What the decoder holds counts: learned from the queued output alone, a short stretch
  // seemed to make nothing, and the next piece went to the serial decoder whole.
  const uint64_t before = r_.output_.Total() + serial.Held();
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
      serial.Decode(p.In + skip, p.Length - skip, &used, UINT64_MAX, ahead);
  if (step == SerialDecoder::Result::Failed) return Turn::NotRestored;
  r_.schedule_.Restored(used, static_cast<size_t>(r_.output_.Total() + serial.Held() - before));
  if (step == SerialDecoder::Result::StreamEnd) return TrailerTurn(skip + used);
  if (r_.side_by_side_ > 0) {
    const bool spans = was_inside && serial.Inside() && serial.BlocksBegun() == begun;
    if (!spans) {
      long_block_ = false;
    } else if (!long_block_ && serial.SaveCodes(&r_.blocks_->Long)) {
      LongBlock();
    }
  }
  return PopTurn();
}

bool StreamRestore::RestoreRun::Chain() {
  if (!Fill()) return false;
  if (filled_ < ZlibHeaderBytes || !ZlibHeaderAccepted(r_.segment_.Data())) return false;
  pos_ = ZlibHeaderBytes;
  cursor_.Prove(uint64_t{ZlibHeaderBytes} * 8);
  at_mark_ = true;  // the first block starts with no history, as a piece does
  for (;;) {
    if (!PlanAhead()) return false;
    if (count_ == 0) return false;  // no final block
    PiecePlace& p = Front();
    Turn turn;
    if (!cursor_.InSerial() && cursor_.Proven() >= p.EndBit()) {
      turn = PopTurn();  // a guess before ran past it
    } else if (p.By == Restorer::Alone) {
      turn = ChainAlone(p);
    } else if (p.By == Restorer::Guess) {
      turn = ChainGuess(p);
    } else {
      turn = Turn::Serial;
    }
    if (turn == Turn::Serial) turn = ChainSerial(p);
    if (turn != Turn::Again) return turn == Turn::Restored;
  }
}

PayloadStatus StreamRestore::Run(Source& in, Sink& out, SealContext* seal, uint64_t expected) {
  KeystreamSource source(in, seal, PayloadLimit);
  concurrency::TaskGroup group(pool_);
  serial_.Abandon();
  schedule_.Reset(PieceSlotBytes(), writer_.Capacity(), side_by_side_ > 0);
  writer_.Start(group, out);
  output_.Start(writer_, group, expected);

  guessed_ = guessed_at_marks_ = guessed_in_blocks_ = 0;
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
