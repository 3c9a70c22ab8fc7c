// Deflate's blocks decoded into memory: the restore's fast path. Table-driven with a 64-bit bit
// buffer, it takes the blocks that zlib's inflate accepts by the same rules
// (zstream/deflate_blocks.h). Decode takes only blocks it can finish within the input and room it
// is given; DecodeOn also stops inside a block where the input or the room ends, keeping the
// block's tables and state, and goes on there in the next call. Before a block it refuses it stops
// at that block's start, a proven boundary, where zlib goes on (zstream/inflater.h), so that every
// verdict and byte past that point is zlib's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zstream/deflate_blocks.h"

namespace kelvaro {

// What the decoded symbols become: bytes written (the restore), bytes compared with the data they
// must be (the piece check), or 16-bit symbols with references into an unknown window
// (speculation from a block start found in the middle of a stream).
enum class DecodeMode { Write, Compare, Speculate };

class DeflateDecoder {
 public:
  DeflateDecoder();

  struct Stop {
    uint64_t Bit;        // input bits used: the end of the last block taken, a block boundary
    size_t Wrote;        // out's bytes made up to there
    bool Final;          // that block was the final one
    uint64_t HeaderBit;  // where that block's header began
    // It stopped before a block that passed the room's end before anything in it was refused
    // (it may still be refused further on).
    bool NoRoom = false;
    // DecodeOn's alone: it stopped inside a block, whose state it keeps, because the input (up to
    // the pause bit, or all it could read) or the room ended. Bit is where the next call goes on:
    // at or past the pause bit, or exactly there with the bits before it held by the decoder.
    enum class Pause : uint8_t { None, Input, Room } Paused = Pause::None;
    // DecodeOn's alone: a block begun in an earlier call is refused. The bits from its start are
    // gone; zlib's inflate refuses the same stream (the differential harness holds the two to it).
    bool Broken = false;
  };
  // Decodes blocks from bit `bit` of in[0, n) into out[at, room), behind out[0, at) made
  // already; a reference before out reads window[0, window_length), the output just before
  // out. Bytes of out past Wrote may have been written too. Ends at the first block boundary at
  // or past stop_bit (the block that ends there is taken, no further block is started; `bit`
  // itself counts, so nothing is taken when bit >= stop_bit), and at the first where out holds
  // fill bytes or more (the same way), as well as where it ends anyway.
  Stop Decode(const uint8_t* in, size_t n, uint64_t bit, uint8_t* out, size_t at, size_t room,
              const uint8_t* window, size_t window_length, uint64_t stop_bit = UINT64_MAX,
              size_t fill = SIZE_MAX);

  // As Decode, going on inside a block where the last call paused, and pausing inside a block
  // rather than stopping before it: at the first symbol at or past pause_bit, where fewer bits
  // than the next symbol takes are left in in[0, n) (those before pause_bit are held, and the
  // next call starts at bit 0 of the input after pause_bit), and where the room ends (a match is
  // cut there, unless whole_symbols: then it pauses before the symbol). A block's header it
  // cannot read whole still stops it before the block.
  Stop DecodeOn(const uint8_t* in, size_t n, uint64_t bit, uint8_t* out, size_t at, size_t room,
                const uint8_t* window, size_t window_length, uint64_t stop_bit, size_t fill,
                uint64_t pause_bit, bool whole_symbols = false);
  // Inside a block (DecodeOn's state): no boundary where it paused.
  bool InsideBlock() const { return inside_.What != OpenBlock::Kind::None; }
  // Forgets any block paused inside, and the bits held.
  void Reset() {
    inside_ = {};
    hold_count_ = 0;
    blocks_begun_ = 0;
  }
  // The headers read since the last Reset (or EnterBlock).
  uint64_t BlocksBegun() const { return blocks_begun_; }

  // What decoding a block of codes from one of its symbols on takes: with it, a decoder started
  // at that symbol's bit decodes exactly what the one that got there did. A long block's pieces
  // restore side by side from it.
  struct BlockState {
    bool Final = false;
    bool Dynamic = false;
    deflate_blocks::CodeTables Tables = {};  // a dynamic block's
    bool SameAs(const BlockState& other) const;
  };
  // The block paused inside, where it paused before a symbol with no bits held (state may be null,
  // to ask): false elsewhere.
  bool SaveBlock(BlockState* state) const;
  // The block of codes paused inside, wherever in it: its codes, for decoding from elsewhere in it.
  bool SaveCodes(BlockState* state) const;
  // Forgets everything (Reset) and is inside that block, before a symbol: the next DecodeOn or
  // SpeculateOn goes on at its bit.
  void EnterBlock(const BlockState& state);

  // Decodes blocks from bit `bit` of in[0, n) with the WindowBytes (32 KiB) before that point
  // unknown, into out[0, room) as 16-bit symbols: below 256 a byte; from 256 on a reference to
  // the unknown window's byte number (symbol - 256), 0 being the oldest of the WindowBytes, the
  // last one (WindowBytes - 1) the byte just before `bit`'s output. Same block rules as Decode
  // (it refuses exactly what Decode refuses, except that no distance is too far back here).
  // Stops at a block boundary: the first at or past stop_bit (as Decode); or after a final block;
  // or before a block it cannot take whole within the input and room (as Decode); or at the
  // first boundary where it is Clean: at least WindowBytes symbols made and none of the last
  // WindowBytes is a reference, so no later block can ever make one, and Decode can go on from
  // At.Bit with those WindowBytes symbols (as bytes) for its window. Symbols past At.Wrote may
  // have been written too.
  struct Speculation {
    Stop At;  // as Decode's: At.Bit, At.Wrote (symbols), At.Final, At.HeaderBit
    bool Clean;
  };
  Speculation Speculate(const uint8_t* in, size_t n, uint64_t bit, uint64_t stop_bit, uint16_t* out,
                        size_t room);
  // As Speculate into out[at, room) behind the symbols out[0, at), going on inside a block as
  // DecodeOn does, and pausing inside a block at the first symbol at or past pause_bit, or before
  // a symbol the room cannot hold whole. The window is the one before out[0].
  Speculation SpeculateOn(const uint8_t* in, size_t n, uint64_t bit, uint64_t stop_bit,
                          uint16_t* out, size_t at, size_t room, uint64_t pause_bit);
  // The same walk from the stream's start with no history, comparing each byte with data (up to
  // data_length) instead of writing it: the piece check (zstream/deflate_check.h).
  Stop Compare(const uint8_t* in, size_t n, const uint8_t* data, size_t data_length);

 private:
  // All the tables are written at construction: their pages are the program's before a run
  // (where the object lives on a stack, touched later they could need it to grow).
  // One walk over the blocks for the three modes: out is uint8_t, const uint8_t or uint16_t.
  template <DecodeMode M>
  Speculation Run(const uint8_t* in, size_t n, uint64_t bit, uint64_t stop_bit, void* out,
                  size_t at, size_t room, const uint8_t* window, size_t window_length, size_t fill,
                  uint64_t pause_bit = UINT64_MAX, bool resumable = false,
                  bool whole_symbols = false);

  // The block DecodeOn paused inside, to go on with in the next call.
  struct OpenBlock {
    enum class Kind : uint8_t { None, Stored, Codes } What = Kind::None;
    bool Final = false;
    bool Dynamic = false;         // which tables a block of codes uses
    uint32_t StoredLeft = 0;      // a stored block's bytes still to copy
    uint32_t MatchLeft = 0;       // a match cut by the room's end: its bytes still to copy
    uint32_t MatchBack = 0;       // and its distance
    int32_t PendingLiteral = -1;  // the second literal of a pair cut by the room's end
    uint64_t HeaderBit = 0;       // where the block began, in the call that began it
  };
  OpenBlock inside_;
  // The stream's bits before the next call's input, where an input ended inside a symbol.
  uint64_t hold_ = 0;
  unsigned hold_count_ = 0;

  deflate_blocks::CodeTables fixed_ = {};
  deflate_blocks::CodeTables dynamic_ = {};
  size_t last_dynamic_ = SIZE_MAX;  // what the last dynamic block made: pair literals or not
  uint64_t blocks_begun_ = 0;
};

// Whether none of speculated symbols[from, to) is a reference into the unknown window.
bool NoReference(const uint16_t* symbols, size_t from, size_t to);

// Turns speculated symbols into bytes once the window before them is known.
class SymbolResolver {
 public:
  // Writes symbols[0, n) as bytes into out: a reference r = symbol - 256 reads
  // window[window_length - (WindowBytes - r)], where window holds the window_length
  // (<= WindowBytes) bytes of output just before. False when a reference lies before the window
  // (WindowBytes - r > window_length): the distance zlib refuses as too far back.
  bool Resolve(const uint16_t* symbols, size_t n, const uint8_t* window, size_t window_length,
               uint8_t* out);

 private:
  // Every symbol's byte: 0-255 stand for themselves, 256 + r for window byte r. Held here, not
  // on the stack, whose growth during a run could find no memory left.
  uint8_t table_[256 + WindowBytes] = {};
};

}  // namespace kelvaro
