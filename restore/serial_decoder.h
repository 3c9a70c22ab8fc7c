// The restore's one serial decoder, writing into its output in order. It inflates (our decoder,
// zlib from the last proven boundary: zstream/inflater.h) into the writer's buffers, each filled
// to the first block boundary past all but its last 64 KiB (or half, in a small one), so a
// stream of tiny blocks costs a write per buffer, not per block, and a block that would not fit
// starts the next buffer instead of going to zlib.
#pragma once

#include <cstddef>
#include <cstdint>

#include "concurrency/ordered_writer.h"
#include "restore/restored_output.h"
#include "zstream/inflater.h"

namespace kelvaro::restore {

class SerialDecoder {
 public:
  // Takes the inflater's memory; false when it is short.
  bool Prepare() { return inflater_.Prepare(); }

  // Starts at a block boundary, behind all of output so far, with its history; first_bit bits
  // into the first input's first byte.
  void Start(RestoredOutput& output, unsigned first_bit = 0);
  // As Start, but before a symbol inside a block of codes, in that block's state.
  void StartInside(RestoredOutput& output, unsigned first_bit,
                   const DeflateDecoder::BlockState& block);
  bool Active() const { return active_; }
  // Output made and not yet queued: it fills the writer's buffer it holds to the brim first.
  size_t Held() const { return open_ != nullptr ? open_->Length : 0; }
  // Forgets a run that ended early; its buffers went back with the writer's.
  void Abandon() {
    open_ = nullptr;
    active_ = false;
  }

  enum class Result { InputUsed, StreamEnd, Failed, Stopped };
  // Decodes in[0, n), the input that follows what it was given before. *used is n unless the
  // final block ends first (StreamEnd: the trailer follows). Failed: bad data, output past the
  // expected length, or the run cancelled. Stopped: at the first block boundary at or past bit
  // stop_bit of in, StopBit() bits into it; what it holds is queued by Leave, and it goes on only
  // from a new Start. in[n, n + ahead) may be given where it is the input the next call begins
  // with: the block that crosses in's end is then decoded whole (Inflater's Reach), and a final
  // block that ends there leaves *used past n.
  // With inside, it also stops inside a block, before its first symbol at or past stop_bit.
  Result Decode(const uint8_t* in, size_t n, size_t* used, uint64_t stop_bit = UINT64_MAX,
                size_t ahead = 0, bool inside = false);
  uint64_t StopBit() const { return stop_bit_; }
  // Where it stopped or paused inside a block of codes before a symbol: that block's state.
  bool SaveBlock(DeflateDecoder::BlockState* block) {
    return inflater_.StoppedInside() && inflater_.Decoder().SaveBlock(block);
  }
  // The codes of the block it paused inside, wherever in it.
  bool SaveCodes(DeflateDecoder::BlockState* block) {
    return inflater_.StoppedInside() && inflater_.Decoder().SaveCodes(block);
  }
  // Paused or stopped inside a block (our decoder's, not zlib's), and the blocks begun since the
  // last Start: together they tell a block that spans a whole piece.
  bool Inside() { return inflater_.StoppedInside(); }
  uint64_t BlocksBegun() { return inflater_.Decoder().BlocksBegun(); }
  // After InputUsed: all input so far ends on a block boundary outside the final block.
  bool OnBoundary() const { return inflater_.OnBoundary(); }
  // Queues what it holds and stops; output may follow from elsewhere. False as Decode fails.
  bool Leave();

 private:
  bool QueueOpen();

  Inflater inflater_;
  RestoredOutput* output_ = nullptr;
  concurrency::WriteJob* open_ = nullptr;
  bool active_ = false;
  uint64_t stop_bit_ = 0;
};

}  // namespace kelvaro::restore
