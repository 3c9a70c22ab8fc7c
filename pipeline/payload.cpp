#include "pipeline/payload.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/byte_order.h"
#include "pipeline/task_group.h"
#include "zstream/adler32.h"

namespace kelvaro::pipeline {

// An input buffer and the compressor that works on it: a piece holds both while it is
// compressed, and gives them back as soon as it is.
struct PayloadPipeline::InputSlot {
  uint8_t* Data = nullptr;  // PieceBytes
  PieceCompressor Compressor;
};

// What compressing a piece into a room gives.
struct PieceResult {
  size_t Length = 0;  // 0: the piece outgrew its room
  DeflateEnds Ends{};
  uint32_t Adler = 0;
};

// Compresses one piece into a room.
struct PayloadPipeline::CompressJob : GroupJob {
  const uint8_t* In = nullptr;
  size_t InLength = 0;
  PiecePlan Plan{};
  uint8_t* Room = nullptr;  // Plan.Room bytes
  PieceCompressor* Compressor = nullptr;
  PieceResult Result;

  void Run() override {
    Result.Length = Compressor->CompressPiece(In, InLength, Plan, Room, &Result.Ends);
    Result.Adler = Adler32(Adler32Start, In, InLength);
  }

 protected:
  ~CompressJob() = default;
};

// One piece of the input from its reading to its writing: its input buffer while it is
// compressed, its room in the arena until the writer has written it, and what the writer writes.
struct PayloadPipeline::PieceJob final : CompressJob {
  InputSlot* Input = nullptr;  // until compressed
  bool RoomHeld = false;       // Room is out of the arena
  bool Shortened = false;      // the unused end of Room is back
  WriteJob Out{};              // set when handed on: Room, or the redo room
  size_t WriteIndex = 0;       // its place among the jobs the writer writes
  PieceJob* Next = nullptr;    // the jobs are a ring, taken in turn
};

// A compressed piece's XOR with the keystream, once the pieces before it say where it lies in
// the stream: on the pool, so the one writer only writes.
struct PayloadPipeline::SealJob final : GroupJob {
  SealContext* Seal = nullptr;  // in seal_storage_
  WriteJob* Out = nullptr;
  uint32_t Offset = 0;

  void Run() override { SealXor(*Seal, Out->Data, static_cast<uint32_t>(Out->Length), Offset); }
};

namespace {

// The writer's sink while pieces are written: they come XORed already.
class SealedSink final : public Sink {
 public:
  explicit SealedSink(KeystreamSink& out) : out_(out) {}
  bool Write(const uint8_t* data, size_t n) override { return out_.WriteSealed(data, n); }
  PayloadStatus Failure() const override { return out_.Failure(); }

 private:
  KeystreamSink& out_;
};

constexpr size_t RawBlock = size_t{1} << 20;  // a raw payload: bytes per write
constexpr size_t RawBlocks = 4;

// Pieces between the oldest not yet written and the newest read, at most: enough for the
// compressed pieces that wait behind a slow one, and with the sealer and the writer within the
// pool's queue.
constexpr size_t WindowPieces = 48;
static_assert(WindowPieces + 2 <= WorkerPool::QueueCapacity);

// Arena room per input buffer: a compressed piece of text takes a quarter of its input, so this
// leaves room for the pieces that finish while an older one is still compressed.
constexpr size_t RoomPerInput = size_t{1} << 20;

}  // namespace

// The state of one encryption on the run's main thread, which reads, plans and hands the pieces
// on in their order; the pool compresses, seals and writes them. Every wait goes through the
// group, so a failure anywhere ends it. Pieces are handed on in order, so a slow one holds up
// those behind it: they give their input buffers back and wait in the arena, holding only their
// compressed bytes.
class PayloadPipeline::PieceRun {
 public:
  PieceRun(PayloadPipeline& p, TaskGroup& group, KeystreamSink& out)
      : p_(p),
        group_(group),
        writer_(p.writer_),
        sealer_(*p.sealer_),
        free_inputs_(p.free_inputs_) {
    oldest_ = next_ = unwritten_ = p.pieces_[0].get();
    free_inputs_.clear();
    for (auto& slot : p.inputs_) free_inputs_.push_back(slot.get());
    laid_out_ = out.Offset();
  }

  // The input buffers in order: the head is read into the first two, one behind the other.
  InputSlot* TakeFirstInput() {
    InputSlot* slot = free_inputs_.front();
    free_inputs_.erase(free_inputs_.begin());
    return slot;
  }

  // A free input buffer; waits for a piece to finish compressing when none is. Null when the
  // run failed.
  InputSlot* TakeInput() {
    for (;;) {
      if (!ReclaimFinished()) return nullptr;
      if (!free_inputs_.empty()) {
        InputSlot* slot = free_inputs_.back();
        free_inputs_.pop_back();
        return slot;
      }
      // Every buffer is held by a piece in flight, so the oldest has younger ones behind it. One
      // that outgrew its room keeps its buffer until it is compressed again, when it is handed
      // on.
      if (group_.Finished(*oldest_)) {
        if (!QueueOldest(false)) return nullptr;
      } else if (!WaitForAFinish()) {
        return nullptr;
      }
    }
  }
  void GiveBackInput(InputSlot* slot) { free_inputs_.push_back(slot); }

  // Plans the piece read into slot, finds it a job and a room, and queues it on the pool.
  bool Submit(InputSlot* slot, size_t n) {
    const PiecePlan plan = p_.probe_.Plan(slot->Data, n);
    if (!TakeJob()) return false;
    uint8_t* room = TakeRoom(plan.Room);
    if (room == nullptr) return false;
    PieceJob& job = *next_;
    job.Input = slot;
    job.In = slot->Data;
    job.InLength = n;
    job.Plan = plan;
    job.Room = room;
    job.Compressor = &slot->Compressor;
    job.RoomHeld = true;
    job.Shortened = false;
    job.Out = {};
    group_.Submit(job);
    next_ = next_->Next;
    ++in_flight_;
    ++in_ring_;
    return true;
  }

  // Hands the oldest piece on once compressed: an ordinary block ending in an empty stored one,
  // unless it is the last, which ends the deflate stream.
  bool QueueOldest(bool last) {
    PieceJob& job = *oldest_;
    FreeWritten();
    if (!group_.WaitFinished(job)) return false;
    if (job.Result.Length == 0) {
      if (!Redo(job)) return false;
    } else {
      ReleaseInput(job);
      Shorten(job);
      job.Out = {job.Room, job.Plan.Room, job.Result.Length};
    }
    if (!last) job.Out.Length = EndWithoutFinal(job.Out.Data, job.Result.Ends);
    adler_ = Adler32Combine(adler_, job.Result.Adler, job.InLength);
    oldest_ = oldest_->Next;
    --in_flight_;
    if (!WriteSealed()) return false;
    // The keystream's offsets are 32 bits: a payload past its limit is never XORed.
    if (job.Out.Length > PayloadLimit - laid_out_) {
      group_.Fail(PayloadStatus::TooLarge);
      return false;
    }
    job.WriteIndex = handed_on_++;
    sealer_.Out = &job.Out;
    sealer_.Offset = static_cast<uint32_t>(laid_out_);
    laid_out_ += job.Out.Length;
    group_.Submit(sealer_);
    sealing_ = true;
    return true;
  }

  // Hands every piece still in flight on, the last one ending the stream.
  bool QueueTheRest() {
    while (in_flight_ > 0)
      if (!QueueOldest(in_flight_ == 1)) return false;
    return WriteSealed();
  }

  uint32_t Adler() const { return adler_; }

 private:
  // Gives the pieces that have finished compressing their input buffers back, and the unused
  // ends of their rooms. A piece that outgrew its room keeps both until it is compressed again.
  bool ReclaimFinished() {
    auto lock = group_.Lock();
    if (group_.CancelledLocked()) return false;
    for (PieceJob* job = oldest_; job != next_; job = job->Next) {
      if (!group_.FinishedLocked(*job) || job->Result.Length == 0) continue;
      ReleaseInput(*job);
      Shorten(*job);
    }
    return true;
  }

  // Waits until a piece gives its input buffer back, or the oldest can be handed on.
  bool WaitForAFinish() {
    return group_.WaitUntil([&] {
      if (group_.FinishedLocked(*oldest_)) return true;
      for (PieceJob* job = oldest_; job != next_; job = job->Next)
        if (job->Input != nullptr && group_.FinishedLocked(*job) && job->Result.Length != 0)
          return true;
      return false;
    });
  }

  void ReleaseInput(PieceJob& job) {
    if (job.Input == nullptr) return;
    free_inputs_.push_back(job.Input);
    job.Input = nullptr;
  }

  void Shorten(PieceJob& job) {
    if (job.Shortened || !job.RoomHeld) return;
    // What ending the piece adds stays with it.
    const size_t keep = std::min(job.Result.Length + PieceEndRoom, job.Plan.Room);
    p_.rooms_.Shorten(job.Room, job.Plan.Room, keep);
    job.Plan.Room = keep;
    job.Shortened = true;
  }

  // Gives the rooms of the pieces the writer has written back to the arena.
  void FreeWritten() {
    const size_t written = writer_.Written();
    // Counted, not compared: with every job handed on, unwritten_ and oldest_ meet.
    while (in_ring_ > in_flight_ && unwritten_->WriteIndex < written) {
      PieceJob& job = *unwritten_;
      if (job.RoomHeld) p_.rooms_.Give(job.Room, job.Plan.Room);
      job.RoomHeld = false;
      if (redo_user_ == &job) redo_user_ = nullptr;
      unwritten_ = unwritten_->Next;
      --in_ring_;
    }
  }

  // Waits for the oldest piece handed on to be written.
  bool WaitForTheWriter() {
    if (!WriteSealed()) return false;
    if (in_ring_ == in_flight_) {
      // Nothing is out to wait for: the arena would be empty, and every room fits it.
      group_.Fail(PayloadStatus::NoMemory);
      return false;
    }
    return writer_.WaitWritten(unwritten_->WriteIndex + 1);
  }

  // The next job of the ring, once the writer is done with it.
  bool TakeJob() {
    for (;;) {
      FreeWritten();
      if (in_ring_ < p_.pieces_.size()) return true;
      // Every job holds a piece: the oldest in flight has younger ones, or the oldest job waits
      // for the writer.
      if (in_flight_ > 0) {
        if (!QueueOldest(false)) return false;
      } else if (!WaitForTheWriter()) {
        return false;
      }
    }
  }

  // A room of n bytes. While the arena is full, the oldest pieces are handed on (the piece being
  // planned is younger than all of them), then the writer is waited for.
  uint8_t* TakeRoom(size_t n) {
    for (;;) {
      FreeWritten();
      if (uint8_t* room = p_.rooms_.Take(n)) return room;
      if (in_flight_ > 0) {
        if (!QueueOldest(false)) return nullptr;
      } else if (!WaitForTheWriter()) {
        return nullptr;
      }
    }
  }

  // Compresses a piece that outgrew its room again, into the redo room, which it holds until
  // written: the pieces before it are handed on already, so waiting for the writer cannot wait
  // for this piece.
  bool Redo(PieceJob& job) {
    if (redo_user_ != nullptr) {
      if (!WriteSealed() || !writer_.WaitWritten(redo_user_->WriteIndex + 1)) return false;
      FreeWritten();
    }
    p_.rooms_.Give(job.Room, job.Plan.Room);
    job.RoomHeld = false;
    job.Room = p_.redo_.Data();
    job.Plan = {job.Plan.Stored, p_.redo_.Size()};
    job.Run();  // here, on the main thread: nothing can go on before this piece anyway
    ReleaseInput(job);
    job.Out = {job.Room, job.Plan.Room, job.Result.Length};
    redo_user_ = &job;
    ++p_.redone_;
    if (job.Result.Length != 0) return true;
    group_.Fail(PayloadStatus::WriteError);  // a full room always fits; never seen
    return false;
  }

  // Hands the piece the sealer has XORed to the writer. One piece at most waits there.
  bool WriteSealed() {
    if (!sealing_) return true;
    if (!group_.WaitFinished(sealer_)) return false;
    writer_.Enqueue(sealer_.Out);
    sealing_ = false;
    return true;
  }

  PayloadPipeline& p_;
  TaskGroup& group_;
  OrderedWriter& writer_;
  SealJob& sealer_;
  std::vector<InputSlot*>& free_inputs_;
  PieceJob* oldest_;               // the oldest piece not yet handed on
  PieceJob* next_;                 // the job the next piece goes in
  PieceJob* unwritten_;            // the oldest piece handed on whose room is not yet back
  size_t in_flight_ = 0;           // pieces queued on the pool and not yet handed on
  size_t in_ring_ = 0;             // jobs from unwritten_ to next_
  size_t handed_on_ = 0;           // pieces given to the sealer, in the writer's order
  uint64_t laid_out_;              // where the next piece handed on lies in the stream
  bool sealing_ = false;           // the sealer has a piece the writer has not been given
  PieceJob* redo_user_ = nullptr;  // the piece written from the redo room, until written
  uint32_t adler_ = Adler32Start;
};

PayloadPipeline::PayloadPipeline(WorkerPool& pool) : pool_(pool), restore_(pool) {}

PayloadPipeline::~PayloadPipeline() {
  if (sealer_) SealWipe(*sealer_->Seal);
}

bool PayloadPipeline::Prepare(Direction direction) {
  if (pool_.Size() < 2) return false;
  if (direction == Direction::Encrypt) return PrepareEncrypt();
  return writer_.Prepare(RawBlocks, RawBlock) && restore_.Prepare();
}

bool PayloadPipeline::PrepareEncrypt() {
  // An input buffer (and its compressor) for each processor, so that every one compresses while
  // the main thread reads and one pool thread writes; the sealer's thread comes free as pieces
  // end. At least three, so that two pieces compress while the next is read. The arena holds the
  // compressed pieces until they are written; its pages, like the buffers', are touched sooner
  // or later and kept, so the budget is their peak.
  const size_t slot = PieceSlotBytes();
  const size_t wanted = std::max<size_t>(3, pool_.Size() - 1);
  const size_t affordable = (MemoryBudget - slot) / (PieceBytes + RoomPerInput);
  const size_t inputs = std::clamp<size_t>(std::min(wanted, affordable), 2, wanted);
  const size_t arena = std::min(MemoryBudget - slot - inputs * PieceBytes, 2 * inputs * slot);
  seal_storage_ = os::Buffer(sizeof(SealContext));
  sealer_.reset(new (std::nothrow) SealJob);
  if (!seal_storage_ || !sealer_) return false;
  os::LockMemory(seal_storage_.Data(), seal_storage_.Size());
  sealer_->Seal = new (seal_storage_.Data()) SealContext;
  // A short input is compressed in one call behind its own bytes, in the same memory.
  in_ = os::Buffer(std::max(inputs * PieceBytes, PiecedFrom + WholeStreamBytes()));
  redo_ = os::Buffer(slot);
  if (!in_ || !redo_ || !probe_.Ready() || !rooms_.Prepare(arena, WindowPieces) ||
      !writer_.PrepareQueue(WindowPieces))
    return false;
  inputs_.clear();
  pieces_.clear();
  try {
    inputs_.reserve(inputs);
    free_inputs_.reserve(inputs);
    pieces_.reserve(WindowPieces);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t k = 0; k < inputs; ++k) {
    auto input = std::unique_ptr<InputSlot>(new (std::nothrow) InputSlot);
    if (!input || !input->Compressor.Ready()) return false;
    input->Data = in_.Data() + k * PieceBytes;
    inputs_.push_back(std::move(input));
  }
  for (size_t k = 0; k < WindowPieces; ++k) {
    auto job = std::unique_ptr<PieceJob>(new (std::nothrow) PieceJob);
    if (!job) return false;
    pieces_.push_back(std::move(job));
  }
  for (size_t k = 0; k < WindowPieces; ++k)
    pieces_[k]->Next = pieces_[(k + 1) % WindowPieces].get();
  return true;
}

EncryptOutcome PayloadPipeline::Encrypt(Source& in, Sink& out, SealContext& seal) {
  KeystreamSink sink(out, seal);
  // The first two pieces' buffers lie one behind the other: the head fills both.
  const int64_t head = in.Read(in_.Data(), PiecedFrom);
  if (head < 0) return {PayloadStatus::ReadError, 0};
  const auto length = static_cast<uint64_t>(head);
  if (length < PiecedFrom) {
    // A short input is one deflate call, as it has always been.
    uint8_t* stream = in_.Data() + PiecedFrom;
    const size_t n =
        inputs_[0]->Compressor.CompressWhole(in_.Data(), length, stream, in_.Size() - PiecedFrom);
    if (n == 0) return {PayloadStatus::WriteError, length};
    return {sink.WriteOwned(stream, n) ? PayloadStatus::Done : sink.Failure(), length};
  }
  std::memcpy(sealer_->Seal, &seal, sizeof seal);
  const EncryptOutcome outcome = EncryptPieces(in, sink, length);
  SealWipe(*sealer_->Seal);
  return outcome;
}

EncryptOutcome PayloadPipeline::EncryptPieces(Source& in, KeystreamSink& out, uint64_t head) {
  uint64_t read = head;
  if (!out.Write(ZlibHeader, sizeof ZlibHeader)) return {out.Failure(), read};
  TaskGroup group(pool_);
  SealedSink sealed(out);
  writer_.Start(group, sealed);
  redone_ = 0;
  PieceRun run(*this, group, out);
  bool going = run.Submit(run.TakeFirstInput(), PieceBytes);
  going = going && run.Submit(run.TakeFirstInput(), PieceBytes);
  bool ended = false;
  while (going && !ended) {
    InputSlot* slot = run.TakeInput();
    if (slot == nullptr) break;
    const int64_t n = in.Read(slot->Data, PieceBytes);
    if (n < 0) {
      group.Fail(PayloadStatus::ReadError);
      break;
    }
    read += static_cast<uint64_t>(n);
    if (read > FormatLimit) {
      group.Fail(PayloadStatus::TooLarge);
      break;
    }
    // A piece is known to be the last only once the read after it has ended the input.
    ended = static_cast<size_t>(n) < PieceBytes;
    if (n > 0)
      going = run.Submit(slot, static_cast<size_t>(n));
    else
      run.GiveBackInput(slot);
  }
  if (going && ended) run.QueueTheRest();
  writer_.Finish();
  group.Join();
  if (group.Failure() != PayloadStatus::Done) return {group.Failure(), read};
  uint8_t trailer[4];
  Store32Be(trailer, run.Adler());
  if (!out.Write(trailer, sizeof trailer)) return {out.Failure(), read};
  return {PayloadStatus::Done, read};
}

PayloadStatus PayloadPipeline::Decrypt(Source& payload, Sink& out, SealContext& seal, bool packed,
                                       uint32_t unpacked_size) {
  if (packed) return restore_.Run(payload, out, &seal, unpacked_size);
  return CopyRaw(payload, out, seal);
}

PayloadStatus PayloadPipeline::CopyRaw(Source& payload, Sink& out, SealContext& seal) {
  // The decrypted bytes are the protected data: written as they come.
  KeystreamSource in(payload, &seal);
  TaskGroup group(pool_);
  writer_.Start(group, out);
  for (;;) {
    WriteJob* block = writer_.Acquire();
    if (block == nullptr) break;
    const int64_t n = in.Read(block->Data, block->Capacity);
    if (n < 0) {
      writer_.Release(block);
      group.Fail(in.Failure());
      break;
    }
    block->Length = static_cast<size_t>(n);
    if (n > 0)
      writer_.Enqueue(block);
    else
      writer_.Release(block);
    if (static_cast<size_t>(n) < block->Capacity) break;
  }
  writer_.Finish();
  group.Join();
  return group.Failure();
}

}  // namespace kelvaro::pipeline
