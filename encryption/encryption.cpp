#include "encryption/encryption.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "common/byte_order.h"
#include "common/check.h"
#include "concurrency/task_group.h"
#include "container/limits.h"
#include "os/memory.h"
#include "zstream/adler32.h"

namespace kelvaro::encryption {

// What compressing a piece into a room gives.
struct PieceResult {
  size_t Length = 0;  // 0: the piece outgrew its room
  DeflateEnds Ends{};
  uint32_t Adler = 0;
};

// Where a piece is in its life, on the run's main thread. A piece goes only forward, round the
// ring: each stage says what the piece holds, so what it can give back follows from the stage.
enum class PieceStage : uint8_t {
  Free,         // holds nothing: the next piece may go in the job
  Compressing,  // queued on the pool: holds its input, a compressor and its planned room
  Compressed,   // its input and compressor are back; its room holds only its compressed bytes
  HandedOn,     // sealed and queued to the writer in its turn; its room comes back once written
};

constexpr bool FollowsInTheRing(PieceStage from, PieceStage to) {
  return static_cast<int>(to) == (static_cast<int>(from) + 1) % 4;
}

// One piece of the input from its reading to its writing. It holds its input and a compressor
// while it is read and compressed, and gives them back as soon as it is; its room, until the
// writer has written it. The writer writes Out, which the job owns.
struct Encryption::CompressJob final : concurrency::GroupJob {
  PieceStage Stage = PieceStage::Free;
  uint8_t* Input = nullptr;  // PieceBytes in the arena, while compressing
  size_t InLength = 0;       // set by the job when it reads its input
  // Where the job reads its input from, when the main thread has not read it already.
  PieceSource* ReadFrom = nullptr;
  uint64_t Offset = 0;
  PieceCompressor* Compressor = nullptr;  // while compressing
  PiecePlan Plan{};
  // Set for a piece planned by the job itself once read, in a room that fits any plan: the
  // plan's Stored comes from here, its room stays.
  SharedProbe* PlanHere = nullptr;
  uint8_t* Room = nullptr;  // Plan.Room bytes: in the arena, or the redo room
  PieceResult Result;
  concurrency::WriteJob Out{};  // set when handed on

  void Run() override {
    if (ReadFrom != nullptr) {
      const int64_t n = ReadFrom->ReadAt(Offset, Input, PieceBytes);
      if (n < 0) {
        Result = {};
        FailGroup(PayloadStatus::ReadError);
        return;
      }
      InLength = static_cast<size_t>(n);
    }
    if (PlanHere != nullptr && InLength > 0) Plan.Stored = PlanHere->Plan(Input, InLength).Stored;
    // Nothing left where the piece begins (the input shrank): it ends the stream with an empty
    // final block.
    Result.Length = InLength == 0
                        ? StorePiece(Input, 0, Room, &Result.Ends)
                        : Compressor->CompressPiece(Input, InLength, Plan, Room, &Result.Ends);
    Result.Adler = Adler32(Adler32Start, Input, InLength);
  }
};

// A compressed piece's XOR with the keystream, once the pieces before it say where it lies in
// the stream: on the pool, so the one writer only writes.
struct Encryption::SealJob final : concurrency::GroupJob {
  SealContext* Seal = nullptr;  // in seal_storage_
  concurrency::WriteJob* Out = nullptr;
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

// Compressors at most, whatever the number of processors: each takes 0.7 MiB beside the budget,
// which grows with them.
constexpr size_t MaxCompressors = 16;

// What libdeflate takes for a compressor at level 6 and for the probe's at level 1 (653 and
// 198 KiB in libdeflate 1.14), with room for other versions' tables.
constexpr size_t CompressorBytes = size_t{720} << 10;
constexpr size_t ProbeBytes = size_t{256} << 10;

// What encrypting takes beside its compressors and arena: the redo room, the probe's samples,
// the probe, the begun pieces' probe and the sealer's keystream.
size_t EncryptFixedBytes() {
  return PieceSlotBytes() + PieceProbe::GatheredBytes() + 2 * ProbeBytes + sizeof(SealContext);
}

// The least arena: a short input and its stream take one room each, and the head two pieces'
// inputs.
size_t LeastArena() {
  const size_t least =
      std::max(PiecedFrom + WholeStreamBytes(), 2 * PieceBytes + 2 * PieceSlotBytes());
  return (least + concurrency::RoomArena::Alignment - 1) / concurrency::RoomArena::Alignment *
         concurrency::RoomArena::Alignment;
}

// The arena for compressors: up to 8, a piece and a full room each and one more, and never below
// the least; beyond 8, all of their budget, which holds the compressed pieces that wait behind a
// slow one too, so that many compressors do not wait for inputs (docs/performance.md).
size_t ArenaFor(size_t compressors) {
  const size_t slot = PieceSlotBytes();
  if (compressors > 8) return MemoryBudget(compressors) - slot;
  return std::max(LeastArena(), (compressors + 1) * (PieceBytes + slot));
}

// With the input's pages as the kernel reads them in, a piece for each compressor and the main
// thread's: under a memory limit they count, and cannot be reclaimed until read.
size_t EncryptBytes(size_t compressors) {
  return EncryptFixedBytes() + compressors * CompressorBytes + ArenaFor(compressors) +
         (compressors + 1) * PieceBytes;
}

// Pieces between the oldest not yet written and the newest read, at most (the ring of jobs): enough
// for the compressed pieces that wait behind a slow one, and with the sealer and the writer within
// the pool's queue.
constexpr size_t RingPieces = 48;
static_assert(RingPieces + 2 <= concurrency::WorkerPool::QueueCapacity);

}  // namespace

// The state of one encryption on the run's main thread, which plans the pieces and hands them on
// in their order; the pool reads, compresses, seals and writes them. Inputs and compressed pieces
// share the arena, so memory goes where the data needs it: text keeps every processor
// compressing with small rooms, data that hardly compresses fewer pieces with large ones. Pieces
// are handed on in order, so a slow one holds up those behind it: they give their inputs back
// and wait in the arena with only their compressed bytes. Every wait goes through the group, so
// a failure anywhere ends it.
//
// The ring is three positions counted from the run's start: the pieces given back (their rooms
// are free again), those handed on, and those queued. The jobs between the first two are handed
// on, those between the last two in flight (compressing or compressed).
class Encryption::PieceRun {
 public:
  explicit PieceRun(Encryption& p) : p_(p), writer_(p.writer_), sealer_(*p.sealer_) {}

  // A run from its first piece, over buffers the last run may have left anywhere (the arena is
  // reset already): its own group of tasks on the pool.
  void Start() {
    group_.emplace(p_.pool_);
    for (auto& job : p_.pieces_) job->Stage = PieceStage::Free;
    p_.free_compressors_.clear();
    for (auto& c : p_.compressors_) p_.free_compressors_.push_back(c.get());
    given_back_ = handed_on_ = queued_ = 0;
    sealing_ = ended_ = false;
    redo_user_ = NoPiece;
    adler_ = Adler32Start;
    read_ = 0;
    out_ = nullptr;
  }
  bool Started() const { return group_.has_value(); }
  concurrency::TaskGroup& Group() { return *group_; }
  // Cancels the group and waits for its jobs: nothing runs on the buffers after this.
  void End() { group_.reset(); }

  // Where the pieces handed on from now are XORed and written; before the first of them.
  void SealInto(KeystreamSink& out) { out_ = &out; }

  // Room for the next piece's input, or null when the run failed or its stream has ended. The
  // piece may not exist: the oldest in flight is handed on only when a younger one does. Inputs
  // come from the top of the arena, compressed pieces from the bottom.
  uint8_t* TakeInput() {
    uint8_t* input = nullptr;
    return Obtain([&] { return (input = p_.rooms_.TakeHigh(PieceBytes)) != nullptr; }, false)
               ? input
               : nullptr;
  }
  void GiveBackInput(uint8_t* input) { p_.rooms_.Give(input, PieceBytes); }

  // Plans the piece read into input, finds it a compressor, a job and a room, and queues it on
  // the pool. False when the run failed or its stream has ended.
  bool Submit(uint8_t* input, size_t n) {
    return Queue(input, n, p_.probe_.Plan(input, n), nullptr, 0);
  }

  // The same for the full piece at offset, which the job reads into input: planned from its
  // samples, peeked here. Null when the samples could not all be had (the input ends sooner
  // than it was taken to, or a read failed): then read the piece here.
  std::optional<bool> SubmitUnread(PieceSource& in, uint64_t offset, uint8_t* input) {
    const std::optional<PiecePlan> plan = PlanUnread(in, offset);
    if (!plan) return std::nullopt;
    return Queue(input, PieceBytes, *plan, &in, offset);
  }

  // The same without waiting and without reading anything here, before there is a key: the job
  // reads its piece and plans it itself, in a room that fits any plan, so that a slow file
  // system never delays the prompt. False, with nothing taken, when a compressor, a job or a
  // room is not free now.
  bool TrySubmitBegun(PieceSource& in, uint64_t offset) {
    if (p_.free_compressors_.empty() || InRing() >= p_.pieces_.size()) return false;
    uint8_t* input = p_.rooms_.TakeHigh(PieceBytes);
    if (input == nullptr) return false;
    const PiecePlan any = FullRoom(PieceSlotBytes());
    uint8_t* room = p_.rooms_.Take(any.Room);
    if (room == nullptr) {
      GiveBackInput(input);
      return false;
    }
    Fill(input, PieceBytes, any, room, &in, offset, &p_.begun_probe_);
    return true;
  }

  // Hands on, without waiting, the oldest pieces that are compressed while the sealer is free,
  // so that the writer is busy from the start; the newest stays, which may be the last.
  bool HandOnReady() {
    for (;;) {
      {
        auto lock = group_->Lock();
        if (ended_ || !OldestHandableLocked(2) || Oldest().Result.Length == 0 ||
            (sealing_ && !group_->FinishedLocked(sealer_)))
          return !ended_;
      }
      if (!QueueOldest(false)) return false;
    }
  }

  // Hands every piece still in flight on, the last one ending the stream (unless a piece read
  // short has ended it), and the last to the writer.
  bool Finish() {
    while (InFlight() > 0 && !ended_)
      if (!QueueOldest(InFlight() == 1)) return false;
    return EnqueueSealed();
  }

  // The stream has its last piece: what follows it is not written.
  bool Ended() const { return ended_; }
  uint32_t Adler() const { return adler_; }
  uint64_t BytesRead() const { return read_; }

 private:
  static constexpr size_t NoPiece = SIZE_MAX;

  CompressJob& Job(size_t position) const { return *p_.pieces_[position % p_.pieces_.size()]; }
  CompressJob& Oldest() const { return Job(handed_on_); }
  size_t InFlight() const { return queued_ - handed_on_; }
  size_t InRing() const { return queued_ - given_back_; }
  bool InRedoRoom(const CompressJob& job) const { return job.Room == p_.redo_.Data(); }

  static void Move(CompressJob& job, PieceStage to) {
    KELVARO_CHECK(FollowsInTheRing(job.Stage, to));
    job.Stage = to;
  }

  // A full piece's plan from its samples, peeked at offset; none when they could not all be had.
  std::optional<PiecePlan> PlanUnread(PieceSource& in, uint64_t offset) {
    const PieceProbe::Samples samples = PieceProbe::SamplesOf(PieceBytes);
    for (size_t k = 0; k < samples.Count; ++k) {
      uint8_t* to = p_.samples_.Data() + k * samples.Bytes;
      if (in.PeekAt(offset + samples.At(k), to, samples.Bytes) !=
          static_cast<int64_t>(samples.Bytes))
        return std::nullopt;
    }
    return p_.probe_.PlanGathered(p_.samples_.Data(), PieceBytes);
  }

  bool Queue(uint8_t* input, size_t n, const PiecePlan& plan, PieceSource* from, uint64_t offset) {
    auto& compressors = p_.free_compressors_;
    if (!Obtain([&] { return !compressors.empty(); }, true)) return false;
    if (!Obtain([&] { return InRing() < p_.pieces_.size(); }, true)) return false;
    uint8_t* room = nullptr;
    if (!Obtain([&] { return (room = p_.rooms_.Take(plan.Room)) != nullptr; }, true)) return false;
    Fill(input, n, plan, room, from, offset);
    return true;
  }

  // Puts the next piece in its job with a free compressor and queues it on the pool.
  void Fill(uint8_t* input, size_t n, const PiecePlan& plan, uint8_t* room, PieceSource* from,
            uint64_t offset, SharedProbe* plan_here = nullptr) {
    auto& compressors = p_.free_compressors_;
    CompressJob& job = Job(queued_);
    job.Input = input;
    job.InLength = n;
    job.ReadFrom = from;
    job.Offset = offset;
    job.PlanHere = plan_here;
    job.Compressor = compressors.back();
    compressors.pop_back();
    job.Plan = plan;
    job.Room = room;
    job.Out = {};
    Move(job, PieceStage::Compressing);
    group_->Submit(job);
    ++queued_;
  }

  // Hands the oldest piece on once compressed: an ordinary block ending in an empty stored one,
  // unless it is the last, which ends the deflate stream. A piece read short is the last
  // whatever follows it: the input ended there when it was read.
  bool QueueOldest(bool last) {
    CompressJob& job = Oldest();
    // A job whose read failed has failed the group.
    if (!group_->WaitFinished(job) || group_->Cancelled()) return false;
    last = last || job.InLength < PieceBytes;
    if (job.Result.Length == 0 && !Redo(job)) return false;
    // Compressed now, it gives back what it holds beyond its room, as every piece does.
    if (!GiveBack()) return false;
    KELVARO_CHECK(job.Stage == PieceStage::Compressed);
    job.Out = {job.Room, job.Plan.Room, job.Result.Length, {}};
    if (!last) job.Out.Length = EndWithoutFinal(job.Out.Data, job.Result.Ends);
    adler_ = Adler32Combine(adler_, job.Result.Adler, job.InLength);
    read_ += job.InLength;
    Move(job, PieceStage::HandedOn);
    ++handed_on_;
    ended_ = last;
    if (!EnqueueSealed()) return false;
    // The keystream's offsets are 32 bits: the sink refuses a payload past its limit, which is
    // never XORed.
    uint64_t at = 0;
    if (!out_->Reserve(job.Out.Length, &at)) {
      group_->Fail(PayloadStatus::TooLarge);
      return false;
    }
    sealer_.Out = &job.Out;
    sealer_.Offset = static_cast<uint32_t>(at);
    group_->Submit(sealer_);
    sealing_ = true;
    return true;
  }

  // Takes what take() takes once the memory and compressors the pieces give back allow it: the
  // pieces that have finished give theirs back, the oldest is handed on once compressed (when
  // younger ones follow it: always while a piece waits to be submitted, given younger), and the
  // writer gives the rooms of written pieces back. False when the run failed.
  template <class Take>
  bool Obtain(Take take, bool younger) {
    const size_t handable = younger ? 1 : 2;  // pieces in flight for the oldest to be handed on
    for (;;) {
      if (ended_ || !GiveBack()) return false;
      if (take()) return true;
      bool hand_on;
      {
        auto lock = group_->Lock();
        hand_on = OldestHandableLocked(handable);
      }
      if (hand_on) {
        if (!QueueOldest(false)) return false;
        continue;
      }
      if (!EnqueueSealed()) return false;
      if (InRing() == 0) {
        // Nothing is out: the arena is empty and every compressor free, and all of it fits.
        group_->Fail(PayloadStatus::NoMemory);
        return false;
      }
      if (!group_->WaitUntil(
              [&] { return OldestHandableLocked(handable) || AnyReclaimableLocked(); }))
        return false;
    }
  }

  // Whether the oldest piece in flight can be handed on now, with the group's lock held: it is
  // compressed, and at least in_flight pieces are in flight (2 keeps the newest, which may be
  // the last; 1 where a younger piece waits to be submitted).
  bool OldestHandableLocked(size_t in_flight) const {
    return InFlight() >= in_flight && group_->FinishedLocked(Oldest());
  }

  // What a piece can give back now, with the group's lock held: a piece compressed into its room
  // its input, its compressor and the room's unused end; one that outgrew its room that room
  // (it keeps the rest until it is compressed again, Redo); a written piece its room. written:
  // the writer's count.
  bool ReclaimableLocked(const CompressJob& job, size_t position, size_t written) const {
    switch (job.Stage) {
      case PieceStage::Compressing:
        if (!group_->FinishedLocked(job)) return false;
        return job.Result.Length != 0 || (job.Room != nullptr && !InRedoRoom(job));
      case PieceStage::HandedOn:
        return position < written;
      case PieceStage::Free:
      case PieceStage::Compressed:
        return false;
    }
    return false;
  }

  bool AnyReclaimableLocked() const {
    const size_t written = writer_.WrittenLocked();
    for (size_t k = given_back_; k < queued_; ++k)
      if (ReclaimableLocked(Job(k), k, written)) return true;
    return false;
  }

  // Gives back whatever the pieces can give back now. False when the run was cancelled.
  bool GiveBack() {
    auto lock = group_->Lock();
    if (group_->CancelledLocked()) return false;
    const size_t written = writer_.WrittenLocked();
    for (size_t k = given_back_; k < queued_; ++k) {
      CompressJob& job = Job(k);
      if (ReclaimableLocked(job, k, written)) Reclaim(job, k);
    }
    return true;
  }

  // Moves a reclaimable piece on a stage, giving back what the stage it leaves held; one that
  // outgrew its room gives that room back and stays, to be compressed again.
  void Reclaim(CompressJob& job, size_t position) {
    if (job.Stage == PieceStage::Compressing && job.Result.Length == 0) {
      p_.rooms_.Give(job.Room, job.Plan.Room);
      job.Room = nullptr;
      return;
    }
    if (job.Stage == PieceStage::Compressing) {
      p_.rooms_.Give(job.Input, PieceBytes);
      job.Input = nullptr;
      p_.free_compressors_.push_back(job.Compressor);
      job.Compressor = nullptr;
      if (!InRedoRoom(job)) {
        // What ending the piece adds stays with it.
        const size_t keep = std::min(job.Result.Length + PieceEndRoom, job.Plan.Room);
        p_.rooms_.Shorten(job.Room, job.Plan.Room, keep);
        job.Plan.Room = keep;
      }
      Move(job, PieceStage::Compressed);
      return;
    }
    // Written: rooms come back in the writer's order, which is the ring's.
    KELVARO_CHECK(job.Stage == PieceStage::HandedOn && position == given_back_);
    if (!InRedoRoom(job)) p_.rooms_.Give(job.Room, job.Plan.Room);
    if (redo_user_ == position) redo_user_ = NoPiece;
    Move(job, PieceStage::Free);
    ++given_back_;
  }

  // Compresses a piece that outgrew its room again, into the redo room, which it holds until
  // written: the pieces before it are handed on already, so waiting for the writer cannot wait
  // for this piece.
  bool Redo(CompressJob& job) {
    KELVARO_CHECK(job.Stage == PieceStage::Compressing && !job.Plan.Stored);
    if (redo_user_ != NoPiece && (!EnqueueSealed() || !writer_.WaitWritten(redo_user_ + 1)))
      return false;
    // The redo room's last piece, and this piece's planned room, go back as every room does.
    if (!GiveBack()) return false;
    KELVARO_CHECK(job.Room == nullptr && redo_user_ == NoPiece);
    job.Room = p_.redo_.Data();
    job.Plan = FullRoom(p_.redo_.Size());  // a stored plan always fits its room
    job.ReadFrom = nullptr;                // read already
    job.PlanHere = nullptr;
    job.Run();  // here, on the main thread: nothing can go on before this piece anyway
    redo_user_ = handed_on_;
    ++p_.redone_;
    // A full room always fits: a piece that does not is a fault of ours, not of the output.
    KELVARO_CHECK(job.Result.Length != 0);
    if (job.Result.Length != 0) return true;
    group_->Fail(PayloadStatus::Internal);
    return false;
  }

  // Hands the piece the sealer has XORed to the writer. One piece at most waits there.
  bool EnqueueSealed() {
    if (!sealing_) return true;
    if (!group_->WaitFinished(sealer_)) return false;
    writer_.Enqueue(sealer_.Out);
    sealing_ = false;
    return true;
  }

  Encryption& p_;
  std::optional<concurrency::TaskGroup> group_;  // from Start to End
  concurrency::OrderedWriter& writer_;
  SealJob& sealer_;
  KeystreamSink* out_ = nullptr;  // reserves each piece's place in the stream, within its limit
  size_t given_back_ = 0;         // pieces whose rooms are back: the oldest job not free
  size_t handed_on_ = 0;          // pieces given to the sealer: the writer's index of the next
  size_t queued_ = 0;             // pieces queued on the pool: the job the next piece goes in
  bool sealing_ = false;          // the sealer has a piece the writer has not been given
  bool ended_ = false;            // the last piece is handed on
  size_t redo_user_ = NoPiece;    // the piece written from the redo room, until written
  uint32_t adler_ = Adler32Start;
  uint64_t read_ = 0;  // the input's bytes in the pieces handed on
};

unsigned EncryptThreads(uint64_t length, unsigned processors) {
  return length < PiecedFrom ? 2 : processors + 1;
}

Encryption::Encryption(concurrency::WorkerPool& pool) : pool_(pool) {}

Encryption::~Encryption() {
  Abandon();
  if (sealer_) SealWipe(*sealer_->Seal);
}

size_t Encryption::LeastRoom() { return EncryptBytes(1); }

bool Encryption::Prepare(size_t room) {
  KELVARO_CHECK(!prepared_);
  prepared_ = true;
  if (pool_.Size() < 2) return false;
  // A compressor for each processor, so that every one compresses while the main thread plans
  // and one pool thread writes (the sealer's thread comes free as pieces end); at least three,
  // so that two pieces compress while the next is planned. The arena holds the inputs and the
  // compressed pieces (ArenaFor). Its pages are touched sooner or later and kept, so the budget
  // is their peak. Where room is short there are fewer compressors, each with its arena: the
  // pieces and their bytes are the same, only fewer are compressed at once.
  const size_t slot = PieceSlotBytes();
  size_t compressors = std::clamp<size_t>(pool_.Size() - 1, 3, MaxCompressors);
  while (compressors > 1 && EncryptBytes(compressors) > room) --compressors;
  if (EncryptBytes(compressors) > room) return false;
  const size_t arena = ArenaFor(compressors);
  seal_storage_ = Buffer(sizeof(SealContext));
  sealer_.reset(new (std::nothrow) SealJob);
  if (!seal_storage_ || !sealer_) return false;
  os::LockMemory(seal_storage_.Data(), seal_storage_.Size());
  sealer_->Seal = new (seal_storage_.Data()) SealContext;
  redo_ = Buffer(slot);
  samples_ = Buffer(PieceProbe::GatheredBytes());
  // Rooms out at once: every job's, an input for each compressor, and the head's two.
  const size_t rooms = RingPieces + compressors + 2;
  if (!redo_ || !samples_ || !probe_.Ready() || !begun_probe_.Ready() ||
      !rooms_.Prepare(arena, rooms) || !writer_.PrepareQueue(RingPieces))
    return false;
  if (rooms_.Size() < LeastArena()) return false;
  try {
    compressors_.reserve(compressors);
    free_compressors_.reserve(compressors);
    pieces_.reserve(RingPieces);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t k = 0; k < compressors; ++k) {
    auto c = std::unique_ptr<PieceCompressor>(new (std::nothrow) PieceCompressor);
    if (!c || !c->Ready()) return false;
    compressors_.push_back(std::move(c));
  }
  for (size_t k = 0; k < RingPieces; ++k) {
    auto job = std::unique_ptr<CompressJob>(new (std::nothrow) CompressJob);
    if (!job) return false;
    pieces_.push_back(std::move(job));
  }
  run_.reset(new (std::nothrow) PieceRun(*this));
  return run_ != nullptr;
}

void Encryption::Begin(PieceSource& in) {
  Abandon();
  rooms_.Reset();
  redone_ = 0;
  const uint64_t expected = std::min(in.ExpectedLength(), FormatLimit);
  // One compressor (a tight memory limit) could start only a lone piece, compressed for nothing.
  if (expected < PiecedFrom || compressors_.size() < 2) return;
  run_->Start();
  uint64_t offset = 0;
  while (offset + PieceBytes <= expected && run_->TrySubmitBegun(in, offset)) offset += PieceBytes;
  if (offset < PiecedFrom) {
    // Not even the head's two pieces had compressors or rooms: Encrypt starts it all.
    run_->End();
    return;
  }
  begun_ = &in;
  begun_until_ = offset;
}

void Encryption::Abandon() {
  if (run_ && run_->Started()) run_->End();
  begun_ = nullptr;
}

EncryptOutcome Encryption::Encrypt(PieceSource& in, Sink& out, SealContext& seal) {
  // The pieces were begun for the length fstat gave, unread. A head shorter than two pieces is
  // one deflate call whatever that length said, so that the container depends on the bytes
  // alone: then they are dropped. One byte looked at, after the password.
  uint8_t last_of_head;
  const bool pieced = in.PeekAt(PiecedFrom - 1, &last_of_head, 1) == 1;
  if (begun_ != &in || !pieced) Abandon();
  if (pieced && !run_->Started()) Begin(in);
  begun_ = nullptr;
  KeystreamSink sink(out, seal, PayloadLimit);
  uint8_t* head_room = nullptr;  // the head's two pieces, when read here
  uint64_t offset = begun_until_;
  if (!run_->Started()) {
    // Not begun: every room is free (a lone piece Begin started is dropped), and the head is one,
    // split in two pieces' inputs when the input goes on.
    rooms_.Reset();
    head_room = rooms_.TakeHigh(PiecedFrom);
    const int64_t head = in.ReadAt(0, head_room, PiecedFrom);
    if (head < 0) return {PayloadStatus::ReadError, 0};
    const auto length = static_cast<uint64_t>(head);
    if (length < PiecedFrom) {
      // A short input is one deflate call, as it has always been.
      uint8_t* stream = rooms_.Take(WholeStreamBytes());
      const size_t n =
          compressors_[0]->CompressWhole(head_room, length, stream, WholeStreamBytes());
      // WholeStreamBytes holds any short input's stream: none that does not fit is ever made.
      KELVARO_CHECK(n != 0);
      if (n == 0) return {PayloadStatus::Internal, length};
      return {sink.WriteOwned(stream, n) ? PayloadStatus::Done : sink.Failure(), length};
    }
    rooms_.Split(head_room, PiecedFrom, PieceBytes);
    run_->Start();
    offset = PiecedFrom;
  }
  std::memcpy(sealer_->Seal, &seal, sizeof seal);
  const EncryptOutcome outcome = EncryptPieces(in, sink, head_room, offset);
  SealWipe(*sealer_->Seal);
  return outcome;
}

// The started run, from offset on: with the head's two pieces read into head, or with every piece
// before offset queued already (Begin). What a run leaves in the arena when it fails, the next
// one's Reset takes back. The pieces that lie inside the input's expected length are read on the
// pool, each by its job; from there on the main thread reads, and finds the end as a sequential
// read would. An input that shrinks while it is read ends at the first piece read short.
EncryptOutcome Encryption::EncryptPieces(PieceSource& in, KeystreamSink& out, uint8_t* head,
                                         uint64_t offset) {
  PieceRun& run = *run_;
  if (!out.Write(ZlibHeader, sizeof ZlibHeader)) {
    run.End();
    return {out.Failure(), offset};
  }
  concurrency::TaskGroup& group = run.Group();
  SealedSink sealed(out);
  writer_.Start(group, sealed);
  run.SealInto(out);
  const uint64_t expected = in.ExpectedLength();
  bool ended = false;  // the main thread has read the input's end
  bool going = head == nullptr ||
               (run.Submit(head, PieceBytes) && run.Submit(head + PieceBytes, PieceBytes));
  while (going && !ended) {
    uint8_t* input = run.TakeInput();
    if (input == nullptr) break;
    if (offset + PieceBytes <= std::min(expected, FormatLimit)) {
      const std::optional<bool> queued = run.SubmitUnread(in, offset, input);
      if (queued.has_value()) {
        going = *queued && run.HandOnReady();
        offset += PieceBytes;
        continue;
      }
    }
    const int64_t n = in.ReadAt(offset, input, PieceBytes);
    if (n < 0) {
      group.Fail(PayloadStatus::ReadError);
      break;
    }
    offset += static_cast<uint64_t>(n);
    if (offset > FormatLimit) {
      group.Fail(PayloadStatus::TooLarge);
      break;
    }
    // A piece is known to be the last only once the read after it has ended the input.
    ended = static_cast<size_t>(n) < PieceBytes;
    if (n > 0)
      going = run.Submit(input, static_cast<size_t>(n)) && run.HandOnReady();
    else
      run.GiveBackInput(input);
  }
  if (ended || run.Ended()) run.Finish();
  writer_.Finish();
  group.Join();
  const PayloadStatus failure = group.Failure();
  run.End();
  if (failure != PayloadStatus::Done) return {failure, offset};
  // Every way out of the loop but the last piece's fails the group.
  KELVARO_CHECK(run.Ended());
  if (!run.Ended()) return {PayloadStatus::Internal, offset};
  uint8_t trailer[4];
  Store32Be(trailer, run.Adler());
  if (!out.Write(trailer, sizeof trailer)) return {out.Failure(), run.BytesRead()};
  return {PayloadStatus::Done, run.BytesRead()};
}

}  // namespace kelvaro::encryption
