// Where the restore cuts the stream into pieces, and which pieces it restores side by side. A
// piece is as large as its output room allows (by the output per input seen so far), cut at the
// last mark that fits: marks inside a piece do not matter, so a stream of tiny pieces becomes a
// few large ones. Where no mark is near, the piece ends where its room does, and the next one is
// a guess: restored from a block start found in it. Where no piece is ever restored on its own
// (one processor), every piece is a slot, marks or not. A piece whose restore is wasted (it failed,
// or its start was no boundary) turns restoring alone off for a stretch of input, longer after
// every further waste, so a stream that is not made of independent pieces costs about one serial
// pass. Nor is a piece restored on its own while the stream restores to less than half its input
// (empty blocks, say; no stream of data does): its copy into a slot would cost the planning thread
// more than the pool saves.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro::restore {

// Output per input assumed until a piece has shown it: a piece restored alone takes half its room's
// worth of output at this rate, so the first pieces are an eighth of their room of input.
constexpr double FirstOutPerIn = 4;

struct PieceCut {
  size_t Length;
  bool EndsAtMark;  // the next piece may start on a block boundary
  bool Alone;       // restore it on its own from its start, with no history, to a mark
  // Restore it on its own with the window unknown, to the first block boundary at or past its
  // end: from its start when that is a mark's end, else from a block start found in it.
  bool Guess;
};

class PieceSchedule {
 public:
  // slot: most input bytes of a piece; room: most output bytes of a piece restored alone;
  // side_by_side: whether any piece may be restored on its own (not with a single processor).
  void Reset(size_t slot, size_t room, bool side_by_side);

  // The next piece of data[0, n), the input from the end of the last piece on (the first piece
  // starts at the stream's first block). n covers at least a slot unless the stream ends there.
  PieceCut Next(const uint8_t* data, size_t n, bool starts_at_mark, bool end_of_stream);

  // Whether the next piece would be restored on its own: from its start at a mark, or (when it
  // starts at no mark) from a guessed block start.
  bool WouldRestoreAlone(bool starts_at_mark) const;
  bool WouldGuess(bool starts_at_mark) const;

  // What restoring a piece found: its input and output bytes.
  void Adopted(size_t in, size_t out);   // restored on its own and chained
  void Restored(size_t in, size_t out);  // restored by the serial decoder
  void Wasted(bool guess = false);       // restored on its own in vain (from a guessed start)
  // A block that spans a piece was found: the guesses that found no block start in it said
  // nothing of the stream, and the guesses from now on start inside it.
  void LongBlock();

  // A piece from a mark restored as a guess: the marks do not reset the history, so pieces after
  // them are sized as guesses are, whose output is symbols first.
  void HistoryAcrossMarks() { history_across_marks_ = true; }

  // After waste, until restoring alone has paid off again.
  bool Doubtful() const { return doubtful_; }

 private:
  void Learn(size_t in, size_t out);

  size_t slot_ = 0, room_ = 0;
  bool side_by_side_ = false;
  double out_per_in_ = FirstOutPerIn;
  uint64_t serial_left_ = 0;    // input bytes still to be planned for the serial decoder only
  uint64_t stretch_ = 0;        // the next such stretch
  uint64_t guess_stretch_ = 0;  // the same after a wasted guess
  bool doubtful_ = false;
  bool history_across_marks_ = false;
  // No mark ends in the first marks_clear_ bytes of the next piece: they were scanned already
  // (a stream with no marks would otherwise be scanned a slot ahead for every short piece).
  size_t marks_clear_ = 0;
};

}  // namespace kelvaro::restore
