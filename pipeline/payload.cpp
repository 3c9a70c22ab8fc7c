#include "pipeline/payload.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/byte_order.h"
#include "pipeline/task_group.h"
#include "zstream/adler32.h"

namespace kelvaro::pipeline {

// One piece of the input on its way to the writer: its own input buffer and compressor, the
// writer's buffer it is compressed into, and what joining it to the stream needs.
struct PayloadPipeline::PieceJob final : GroupJob {
  uint8_t* In = nullptr;  // PieceBytes of room
  size_t InLength = 0;
  WriteJob* Out = nullptr;  // from the writer; PieceSlotBytes of room
  DeflateEnds Ends{};
  uint32_t Adler = 0;
  PieceJob* Next = nullptr;  // the jobs are a ring, taken in turn
  PieceCompressor Compressor;

  void Run() override {
    Out->Length = Compressor.CompressPiece(In, InLength, Out->Data, &Ends);
    Adler = Adler32(Adler32Start, In, InLength);
  }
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

}  // namespace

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
  // The window: one pool thread writes, the others compress. A piece for each of them, one being
  // read and one finished waiting for its turn keep them all busy, as far as the budget allows.
  // Each piece holds its input and a writer's buffer until it is queued; the writer has one more
  // to write while every piece compresses. Every buffer is touched sooner or later and kept, so
  // the budget is the buffers' peak: 12 pieces (50 MiB) from 10 processors up, 4 pieces (18 MiB)
  // on 2.
  const size_t slot_out = PieceSlotBytes();
  const size_t wanted = pool_.Size() + 1;
  const size_t affordable = (MemoryBudget - slot_out) / (PieceBytes + slot_out);
  const size_t count = std::clamp<size_t>(std::min(wanted, affordable), 2, wanted);
  // Every piece, the sealer and the writer may be queued on the pool at once: Submit must not
  // wait for a task of the group to end.
  if (count + 2 > WorkerPool::QueueCapacity) return false;
  seal_storage_ = os::Buffer(sizeof(SealContext));
  sealer_.reset(new (std::nothrow) SealJob);
  if (!seal_storage_ || !sealer_) return false;
  os::LockMemory(seal_storage_.Data(), seal_storage_.Size());
  sealer_->Seal = new (seal_storage_.Data()) SealContext;
  // A short input is compressed in one call behind its own bytes, in the same memory.
  in_ = os::Buffer(std::max(count * PieceBytes, PiecedFrom + WholeStreamBytes()));
  if (!in_ || !writer_.Prepare(count + 1, slot_out)) return false;
  pieces_.clear();
  try {
    pieces_.reserve(count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t k = 0; k < count; ++k) {
    auto job = std::unique_ptr<PieceJob>(new (std::nothrow) PieceJob);
    if (!job || !job->Compressor.Ready()) return false;
    job->In = in_.Data() + k * PieceBytes;
    pieces_.push_back(std::move(job));
  }
  for (size_t k = 0; k < count; ++k) pieces_[k]->Next = pieces_[(k + 1) % count].get();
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
        pieces_[0]->Compressor.CompressWhole(in_.Data(), length, stream, in_.Size() - PiecedFrom);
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
  uint64_t laid_out = out.Offset();  // where the next piece queued lies in the stream
  SealJob& sealer = *sealer_;
  bool sealing = false;  // the sealer has a piece the writer has not been given

  PieceJob* oldest = pieces_[0].get();  // the first piece not yet queued for writing
  PieceJob* next = oldest;              // the job the next piece is read into
  size_t in_flight = 0;
  uint32_t adler = Adler32Start;
  auto submit = [&](size_t n) {
    next->InLength = n;
    next->Out = writer_.Acquire();  // waits while the writer is behind
    if (next->Out == nullptr) return false;
    group.Submit(*next);
    next = next->Next;
    ++in_flight;
    return true;
  };
  // Hands the piece the sealer has XORed to the writer. One piece at most waits there, so a
  // writer's buffer is always free for the next piece read.
  auto write_sealed = [&] {
    if (!sealing) return true;
    if (!group.WaitFinished(sealer)) return false;
    writer_.Enqueue(sealer.Out);
    sealing = false;
    return true;
  };
  // Queues the oldest piece once compressed: an ordinary block ending in an empty stored one,
  // unless it is the last, which ends the deflate stream.
  auto queue_oldest = [&](bool last) {
    if (!group.WaitFinished(*oldest)) return false;
    WriteJob* piece = oldest->Out;
    if (!last) piece->Length = EndWithoutFinal(piece->Data, oldest->Ends);
    adler = Adler32Combine(adler, oldest->Adler, oldest->InLength);
    oldest = oldest->Next;
    --in_flight;
    if (!write_sealed()) return false;
    // The keystream's offsets are 32 bits: a payload past its limit is never XORed.
    if (piece->Length > PayloadLimit - laid_out) {
      group.Fail(PayloadStatus::TooLarge);
      return false;
    }
    sealer.Out = piece;
    sealer.Offset = static_cast<uint32_t>(laid_out);
    laid_out += piece->Length;
    group.Submit(sealer);
    sealing = true;
    return true;
  };

  bool going = submit(PieceBytes) && submit(PieceBytes);
  bool ended = false;
  while (going && !ended) {
    // With every job taken the next is the oldest; pieces were read after it, so it is not the
    // last.
    if (in_flight == pieces_.size() && !queue_oldest(false)) break;
    const int64_t n = in.Read(next->In, PieceBytes);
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
    if (n > 0) going = submit(static_cast<size_t>(n));
  }
  if (going && ended) {
    while (in_flight > 0 && queue_oldest(in_flight == 1)) {
    }
    if (in_flight == 0) write_sealed();
  }
  writer_.Finish();
  group.Join();
  if (group.Failure() != PayloadStatus::Done) return {group.Failure(), read};
  uint8_t trailer[4];
  Store32Be(trailer, adler);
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
