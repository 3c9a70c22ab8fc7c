#include "pipeline/payload.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>

#include "common/byte_order.h"
#include "zstream/adler32.h"

namespace kelvaro::pipeline {
namespace {

constexpr size_t InBlock = size_t{1} << 20;  // decrypting: encrypted input per block
constexpr size_t InBlocks = 4;

// What the threads of one run share, under one lock: every change is announced to all.
struct Shared {
  std::mutex Mutex;
  std::condition_variable Changed;
  bool Cancelled = false;
  unsigned Active = 0;  // tasks of this run on the pool
  PayloadStatus Failure = PayloadStatus::Done;

  void Fail(PayloadStatus status) {  // with the lock held
    if (Failure == PayloadStatus::Done) Failure = status;
    Cancelled = true;
  }
  // Stops the run's tasks and waits until none is left; they refer to the run's storage.
  void CancelAndJoin() {
    std::unique_lock<std::mutex> lock(Mutex);
    Cancelled = true;
    Changed.notify_all();
    Changed.wait(lock, [&] { return Active == 0; });
  }
};

// ---- encrypting ----

struct PieceSlot {
  size_t InLength = 0;
  size_t OutLength = 0;
  DeflateEnds Ends{};
  uint32_t Adler = 0;
  bool Compressed = false;
};

struct EncryptRun {
  Shared S;
  Source* In = nullptr;
  size_t Slots = 0;
  uint8_t* InRegion = nullptr;
  uint8_t* OutRegion = nullptr;
  size_t SlotOut = 0;
  std::vector<PieceSlot> Pieces;
  std::vector<PieceCompressor*> FreeCompressors;
  WorkerPool* Pool = nullptr;
  uint64_t PiecesRead = 0;  // pieces read and handed to compression
  bool EndSeen = false;     // PiecesRead is the final count
  uint64_t Written = 0;     // pieces written and given back
  uint64_t BytesRead = 0;

  uint8_t* InOf(uint64_t seq) { return InRegion + (seq % Slots) * PieceBytes; }
  uint8_t* OutOf(uint64_t seq) { return OutRegion + (seq % Slots) * SlotOut; }
  PieceSlot& SlotOf(uint64_t seq) { return Pieces[seq % Slots]; }
};

void CompressTask(void* context, size_t seq) {
  auto& run = *static_cast<EncryptRun*>(context);
  PieceCompressor* c;
  {
    std::lock_guard<std::mutex> lock(run.S.Mutex);
    c = run.FreeCompressors.back();
    run.FreeCompressors.pop_back();
  }
  PieceSlot& slot = run.SlotOf(seq);
  const uint8_t* in = run.InOf(seq);
  slot.OutLength = c->CompressPiece(in, slot.InLength, run.OutOf(seq), &slot.Ends);
  slot.Adler = Adler32(Adler32Start, in, slot.InLength);
  std::lock_guard<std::mutex> lock(run.S.Mutex);
  run.FreeCompressors.push_back(c);
  slot.Compressed = true;
  --run.S.Active;
  run.S.Changed.notify_all();
}

void Submit(EncryptRun& run, uint64_t seq) {  // with the lock held
  run.SlotOf(seq).Compressed = false;
  ++run.S.Active;
  run.Pool->Submit({CompressTask, &run, static_cast<size_t>(seq)});
}

// Fills free slots from the input, in order, until its end.
void ReadTask(void* context, size_t first) {
  auto& run = *static_cast<EncryptRun*>(context);
  std::unique_lock<std::mutex> lock(run.S.Mutex);
  for (uint64_t seq = first;; ++seq) {
    run.S.Changed.wait(lock, [&] { return run.S.Cancelled || run.Written + run.Slots > seq; });
    if (run.S.Cancelled) break;
    lock.unlock();
    const int64_t n = run.In->Read(run.InOf(seq), PieceBytes);
    lock.lock();
    if (n < 0) {
      run.S.Fail(PayloadStatus::ReadError);
      break;
    }
    run.BytesRead += static_cast<uint64_t>(n);
    if (run.BytesRead > FormatLimit) {
      run.S.Fail(PayloadStatus::TooLarge);
      break;
    }
    if (n > 0) {
      run.SlotOf(seq).InLength = static_cast<size_t>(n);
      run.PiecesRead = seq + 1;
      Submit(run, seq);
    }
    if (static_cast<size_t>(n) < PieceBytes) {
      run.EndSeen = true;
      break;
    }
  }
  --run.S.Active;
  run.S.Changed.notify_all();
}

bool XorAndWrite(Sink& out, SealContext& seal, uint8_t* data, size_t n, uint64_t* offset) {
  SealXor(seal, data, static_cast<uint32_t>(n), static_cast<uint32_t>(*offset));
  *offset += n;
  return out.Write(data, n);
}

}  // namespace

bool PayloadPipeline::Prepare(Direction direction) {
  if (pool_.Size() < 2) return false;
  if (direction == Direction::Encrypt) {
    const size_t slot_out = PieceSlotBytes();
    const size_t per_slot = PieceBytes + slot_out;
    slots_ = std::clamp<size_t>(MemoryBudget / per_slot, 2, pool_.Size() + 2);
    in_ = os::Buffer(slots_ * PieceBytes);
    out_ = os::Buffer(std::max(slots_ * slot_out, WholeStreamBytes()));
    if (!in_ || !out_) return false;
    compressors_.clear();
    // No more compressors than pieces can be compressed at once.
    const size_t compressors = std::min<size_t>(pool_.Size(), slots_);
    for (size_t k = 0; k < compressors; ++k) {
      auto c = std::unique_ptr<PieceCompressor>(new (std::nothrow) PieceCompressor);
      if (!c || !c->Ready()) return false;
      compressors_.push_back(std::move(c));
    }
  } else {
    in_ = os::Buffer(InBlocks * InBlock);
    if (!in_ || !restore_.Prepare()) return false;
  }
  return true;
}

EncryptOutcome PayloadPipeline::Encrypt(Source& in, Sink& out, SealContext& seal) {
  uint64_t offset = 0;
  const int64_t head = in.Read(in_.Data(), PiecedFrom);
  if (head < 0) return {PayloadStatus::ReadError, 0};
  if (static_cast<size_t>(head) < PiecedFrom) {
    // A short input is one deflate call, as it has always been.
    const size_t n = compressors_[0]->CompressWhole(in_.Data(), static_cast<size_t>(head),
                                                    out_.Data(), out_.Size());
    const bool ok = n != 0 && XorAndWrite(out, seal, out_.Data(), n, &offset);
    return {ok ? PayloadStatus::Done : PayloadStatus::WriteError, static_cast<uint64_t>(head)};
  }

  EncryptRun run;
  run.In = &in;
  run.Slots = slots_;
  run.InRegion = in_.Data();
  run.OutRegion = out_.Data();
  run.SlotOut = PieceSlotBytes();
  run.Pieces.resize(slots_);
  for (auto& c : compressors_) run.FreeCompressors.push_back(c.get());
  run.Pool = &pool_;
  run.BytesRead = PiecedFrom;
  {
    std::lock_guard<std::mutex> lock(run.S.Mutex);
    run.Pieces[0].InLength = run.Pieces[1].InLength = PieceBytes;
    run.PiecesRead = 2;
    Submit(run, 0);
    Submit(run, 1);
    ++run.S.Active;
    pool_.Submit({ReadTask, &run, 2});
  }

  uint8_t zlib_header[2] = {ZlibHeader[0], ZlibHeader[1]};
  bool ok = XorAndWrite(out, seal, zlib_header, 2, &offset);
  uint32_t adler = Adler32Start;
  std::unique_lock<std::mutex> lock(run.S.Mutex);
  if (!ok) run.S.Fail(PayloadStatus::WriteError);
  for (uint64_t seq = 0;; ++seq) {
    run.S.Changed.wait(lock, [&] {
      if (run.S.Cancelled || (run.EndSeen && seq >= run.PiecesRead)) return true;
      // A piece is known to be the last only once the read after it has ended the input.
      return seq < run.PiecesRead && run.SlotOf(seq).Compressed &&
             (run.EndSeen || run.PiecesRead > seq + 1);
    });
    if (run.S.Cancelled || seq >= run.PiecesRead) break;
    const bool last = run.EndSeen && seq + 1 == run.PiecesRead;
    lock.unlock();
    PieceSlot& slot = run.SlotOf(seq);
    uint8_t* piece = run.OutOf(seq);
    const size_t n = last ? slot.OutLength : EndWithoutFinal(piece, slot.Ends);
    PayloadStatus failure = PayloadStatus::Done;
    if (offset + n + 4 > PayloadLimit)
      failure = PayloadStatus::TooLarge;
    else if (!XorAndWrite(out, seal, piece, n, &offset))
      failure = PayloadStatus::WriteError;
    adler = Adler32Combine(adler, slot.Adler, slot.InLength);
    // Only what the next piece writes should count: most pieces fill a fraction of their room.
    os::ReleasePages(piece, run.SlotOut);
    lock.lock();
    if (failure != PayloadStatus::Done) {
      run.S.Fail(failure);
      break;
    }
    run.Written = seq + 1;
    run.S.Changed.notify_all();
  }
  lock.unlock();
  run.S.CancelAndJoin();
  if (run.S.Failure != PayloadStatus::Done) return {run.S.Failure, run.BytesRead};
  uint8_t trailer[4];
  Store32Be(trailer, adler);
  if (!XorAndWrite(out, seal, trailer, 4, &offset))
    return {PayloadStatus::WriteError, run.BytesRead};
  return {PayloadStatus::Done, run.BytesRead};
}

namespace {

// ---- decrypting ----

struct DecryptRun {
  Shared S;
  Source* In = nullptr;
  SealContext* Seal = nullptr;
  uint8_t* InRegion = nullptr;
  size_t InLength[InBlocks] = {};
  uint64_t InPublished = 0, InReleased = 0;
  bool InEnded = false;  // the last published block is the input's end

  uint8_t* InOf(uint64_t seq) { return InRegion + (seq % InBlocks) * InBlock; }
};

// Reads the payload block by block and XORs it with the keystream at its offset.
void DecryptReadTask(void* context, size_t) {
  auto& run = *static_cast<DecryptRun*>(context);
  uint64_t offset = 0;
  std::unique_lock<std::mutex> lock(run.S.Mutex);
  for (uint64_t seq = 0;; ++seq) {
    run.S.Changed.wait(lock, [&] { return run.S.Cancelled || run.InReleased + InBlocks > seq; });
    if (run.S.Cancelled) break;
    lock.unlock();
    uint8_t* block = run.InOf(seq);
    const int64_t n = run.In->Read(block, InBlock);
    const bool too_large = n > 0 && offset + static_cast<uint64_t>(n) > PayloadLimit;
    if (n > 0 && !too_large) {
      SealXor(*run.Seal, block, static_cast<uint32_t>(n), static_cast<uint32_t>(offset));
      offset += static_cast<uint64_t>(n);
    }
    lock.lock();
    if (n < 0 || too_large) {
      run.S.Fail(n < 0 ? PayloadStatus::ReadError : PayloadStatus::TooLarge);
      break;
    }
    run.InLength[seq % InBlocks] = static_cast<size_t>(n);
    run.InPublished = seq + 1;
    if (static_cast<size_t>(n) < InBlock) run.InEnded = true;
    run.S.Changed.notify_all();
    if (run.InEnded) break;
  }
  --run.S.Active;
  run.S.Changed.notify_all();
}

}  // namespace

PayloadStatus PayloadPipeline::Decrypt(Source& payload, Sink& out, SealContext& seal, bool packed,
                                       uint32_t unpacked_size) {
  if (packed) return restore_.Run(payload, out, &seal, unpacked_size);
  DecryptRun run;
  run.In = &payload;
  run.Seal = &seal;
  run.InRegion = in_.Data();
  {
    std::lock_guard<std::mutex> lock(run.S.Mutex);
    run.S.Active = 1;
  }
  pool_.Submit({DecryptReadTask, &run, 0});

  // Waits for input block seq; false when the run was cancelled.
  auto take_input = [&](uint64_t seq, std::unique_lock<std::mutex>& lock) {
    run.S.Changed.wait(lock, [&] { return run.S.Cancelled || run.InPublished > seq; });
    return !run.S.Cancelled;
  };
  std::unique_lock<std::mutex> lock(run.S.Mutex);
  {
    // The decrypted bytes are the protected data: written as they come.
    for (uint64_t seq = 0; take_input(seq, lock); ++seq) {
      const size_t n = run.InLength[seq % InBlocks];
      const bool end = run.InEnded && seq + 1 == run.InPublished;
      lock.unlock();
      const bool ok = out.Write(run.InOf(seq), n);
      lock.lock();
      if (!ok) run.S.Fail(PayloadStatus::WriteError);
      run.InReleased = seq + 1;
      run.S.Changed.notify_all();
      if (!ok || end) break;
    }
  }
  lock.unlock();
  run.S.CancelAndJoin();
  return run.S.Failure;
}

}  // namespace kelvaro::pipeline
