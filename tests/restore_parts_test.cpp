// The restore's parts on their own, then the whole restore against zlib's uncompress on streams
// shaped as other writers and hostile ones make them: the same verdict and the same bytes on a
// single processor (nothing restored alone) and on several, whatever the pieces do.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "deflate_writer.h"
#include "restore/history.h"
#include "restore/piece_schedule.h"
#include "restore/restore.h"
#include "restore/serial_decoder.h"
#include "stream_shapes.h"
#include "test_data.h"
#include "zstream/mark_finder.h"
#include "zstream/piece.h"

namespace kelvaro {
namespace {

using test::Bytes;
using test::Shape;

Bytes Of(std::initializer_list<int> bytes) {
  Bytes b;
  for (int v : bytes) b.push_back(static_cast<uint8_t>(v));
  return b;
}

TEST(MarkFinder, FindsTheFirstAndTheLastWholeMark) {
  const struct {
    const char* what;
    Bytes data;
    size_t first, last;
  } rows[] = {
      {"nothing", {}, 0, 0},
      {"no mark", Of({1, 2, 3, 4, 5, 6}), 0, 0},
      {"a mark alone", Of({0, 0, 0xFF, 0xFF}), 4, 4},
      {"three bytes of one", Of({7, 0, 0, 0xFF}), 0, 0},
      {"one at the end", Of({9, 9, 0, 0, 0xFF, 0xFF}), 6, 6},
      {"zeros before it", Of({0, 0, 0, 0, 0xFF, 0xFF, 0xFD}), 6, 6},
      {"two", Of({0, 0, 0xFF, 0xFF, 5, 0, 0, 0xFF, 0xFF, 5}), 4, 9},
      {"back to back", Of({0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF}), 4, 8},
      {"0xFF all over", Of({0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0, 0xFF}), 0, 0},
      // A data byte 0 before a full stored block's header (00, LEN FF FF, NLEN 00 00): the
      // bytes after it read as a stored header whose NLEN is no complement of its LEN.
      {"inside a full stored block's header", Of({7, 0, 0, 0xFF, 0xFF, 0, 0, 9, 9, 9}), 0, 0},
      {"then a stored block", Of({0, 0, 0xFF, 0xFF, 0, 5, 0, 0xFA, 0xFF, 1}), 4, 4},
      {"then the reserved block type", Of({0, 0, 0xFF, 0xFF, 0x07, 1, 2}), 0, 0},
      {"a false one, then a true one",
       Of({0, 0, 0xFF, 0xFF, 0, 0, 0x12, 0x34, 0, 0, 0xFF, 0xFF, 0x05}), 12, 12},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(FirstMarkEnd(r.data.data(), r.data.size()), r.first);
    EXPECT_EQ(LastMarkEnd(r.data.data(), r.data.size()), r.last);
  }
}

TEST(History, KeepsTheLast32KiBOfEverythingAppended) {
  const std::vector<std::vector<size_t>> rows = {
      {10, 20}, {40000}, {32768}, {30000, 5000}, {1, 32767, 1}, {0, 5, 0}, {32767, 32767, 3}};
  for (const auto& lengths : rows) {
    restore::History h;
    std::string all;
    char next = 'a';
    for (size_t n : lengths) {
      std::string part;
      for (size_t k = 0; k < n; ++k) part += static_cast<char>(next + k % 7);
      ++next;
      h.Append(reinterpret_cast<const uint8_t*>(part.data()), part.size());
      all += part;
    }
    const std::string want = all.substr(all.size() - std::min<size_t>(all.size(), 32768));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.Data()), h.Length()), want)
        << lengths.size() << " parts, " << all.size() << " bytes";
  }
}

// Marks every step bytes (their ends at step, 2 * step, ...) in n bytes of filler.
Bytes MarksEvery(size_t step, size_t n) {
  Bytes b(n, 0x5A);
  for (size_t end = step; end <= n; end += step) std::memcpy(&b[end - 4], "\0\0\xFF\xFF", 4);
  return b;
}

TEST(PieceSchedule, CutsAtTheLastMarkThatFits) {
  restore::PieceSchedule s;
  const Bytes data = MarksEvery(100, 5000);
  // Room for everything: one piece up to the last mark in the slot, however many marks it holds.
  s.Reset(1000, 1 << 30, true);
  restore::PieceCut cut = s.Next(data.data(), data.size(), true, false);
  EXPECT_EQ(cut.Length, 1000u);
  EXPECT_TRUE(cut.EndsAtMark);
  EXPECT_TRUE(cut.Alone);
  // Output per input 4 until learnt: room 2400 takes 300 input bytes (half the room).
  s.Reset(1000, 2400, true);
  EXPECT_EQ(s.Next(data.data(), data.size(), true, false).Length, 300u);
  // Pieces that gave 20 times their input: 60 bytes fit, but a piece is never empty: the first
  // mark.
  s.Adopted(100, 2000);
  EXPECT_EQ(s.Next(data.data(), data.size(), true, false).Length, 100u);
  // No mark in the slot: a slot's worth, after which no piece can start on its own.
  const Bytes plain(5000, 0x5A);
  cut = s.Next(plain.data(), plain.size(), true, false);
  EXPECT_EQ(cut.Length, 1000u);
  EXPECT_FALSE(cut.EndsAtMark);
  EXPECT_FALSE(s.Next(data.data(), data.size(), false, false).Alone);
  // The rest of the stream, shorter than a slot and without a mark, is one piece.
  cut = s.Next(plain.data(), 700, true, true);
  EXPECT_EQ(cut.Length, 700u);
  // With one processor nothing is restored on its own, and no mark is looked for: a piece is a
  // slot, wherever the marks are (the serial decoder reads on into the next piece).
  s.Reset(1000, 1 << 30, false);
  EXPECT_FALSE(s.Next(data.data(), data.size(), true, false).Alone);
  const Bytes sparse = MarksEvery(300, 5000);
  cut = s.Next(sparse.data(), sparse.size(), true, false);
  EXPECT_EQ(cut.Length, 1000u);
  EXPECT_FALSE(cut.Alone || cut.Guess);
}

TEST(PieceSchedule, WasteTurnsRestoringAloneOffForLongerAndLonger) {
  constexpr size_t Slot = 1 << 20;
  const Bytes data = MarksEvery(Slot, 4 * Slot);
  restore::PieceSchedule s;
  s.Reset(Slot, size_t{1} << 40, true);
  // How many slot-sized pieces go to the serial decoder before one is restored on its own.
  auto serial_pieces = [&] {
    int n = 0;
    while (!s.Next(data.data(), data.size(), true, false).Alone) ++n;
    return n;
  };
  EXPECT_EQ(serial_pieces(), 0);
  EXPECT_FALSE(s.Doubtful());
  s.Wasted();
  EXPECT_TRUE(s.Doubtful());
  const int first = serial_pieces();
  EXPECT_GT(first, 0);
  // Each waste in a row doubles the stretch.
  s.Wasted();
  EXPECT_EQ(serial_pieces(), 2 * first);
  s.Wasted();
  EXPECT_EQ(serial_pieces(), 4 * first);
  // A piece that paid off: the next waste starts from the shortest stretch again.
  s.Adopted(Slot, Slot);
  EXPECT_FALSE(s.Doubtful());
  s.Wasted();
  EXPECT_EQ(serial_pieces(), first);
}

TEST(PieceSchedule, NoPieceOnItsOwnWhileTheStreamRestoresToLessThanHalfItsInput) {
  const Bytes data = MarksEvery(100, 5000);
  restore::PieceSchedule s;
  s.Reset(1000, 1 << 30, true);
  // Pieces of empty blocks: nothing comes out, so the serial decoder reads on.
  s.Adopted(1000, 0);
  EXPECT_FALSE(s.WouldRestoreAlone(true));
  EXPECT_FALSE(s.Next(data.data(), data.size(), true, false).Alone);
  s.Restored(1000, 499);
  EXPECT_FALSE(s.WouldRestoreAlone(true));
  // Stored data (about as much out as in) and anything denser is worth a piece on its own again.
  s.Restored(1000, 500);
  EXPECT_TRUE(s.WouldRestoreAlone(true));
  s.Restored(65540, 65535);
  EXPECT_TRUE(s.Next(data.data(), data.size(), true, false).Alone);
}

TEST(RestoreThreads, OneWriterAndAThreadPerPieceUpToTheProcessors) {
  // The first pieces' input: an eighth of a piece's room of output (2 MiB and 64 KiB).
  const uint64_t Piece = PieceBytes, First = (PieceBytes + (64 << 10)) / 8;
  const struct {
    uint64_t payload, expected;
    unsigned processors;
    unsigned threads;
  } cases[] = {
      {600, 1000, 8, 2},               // one piece: the serial decoder and the writer
      {First, Piece, 8, 2},            // exactly one piece, by its input and by its output
      {1000, Piece + 1, 8, 3},         // output for two
      {First + 1, 1, 8, 3},            // input for two (empty blocks, say)
      {3 * First, 0, 16, 2},           // nothing to restore: the serial decoder alone
      {First, 10 * Piece, 4, 5},       // more pieces than processors
      {10 * First, 10 * Piece, 1, 2},  // a single processor
      {3 * First, 1, 16, 4},           // as many as the pieces
      {uint64_t{1} << 30, uint64_t{4} << 30, 64, 65},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.payload) + " bytes to " + std::to_string(c.expected) + " on " +
                 std::to_string(c.processors));
    EXPECT_EQ(restore::RestoreThreads(c.payload, c.expected, c.processors), c.threads);
  }
}

// The serial decoder over one stream handed to it in parts. The group goes first: it joins the
// writer's task, which uses everything else.
struct SerialRun {
  explicit SerialRun(size_t buffer) : pool(2), group(pool) {
    EXPECT_TRUE(writer.Prepare(3, buffer));
    EXPECT_TRUE(output.Prepare(3));
    EXPECT_TRUE(decoder.Prepare());
    writer.Start(group, sink);
  }
  concurrency::WorkerPool pool;
  concurrency::OrderedWriter writer;
  MemorySink sink;
  restore::RestoredOutput output;
  restore::SerialDecoder decoder;
  concurrency::TaskGroup group;
};

TEST(SerialDecoder, KnowsABlockBoundaryWhereItsInputEnds) {
  // Sync flushes every 4000 bytes of text: the marks are block boundaries, and a cut halfway to
  // the next mark is not.
  const std::string text = test::ZipfWords(64000, 3);
  const Shape shape = test::SyncFlushed(text, 4000);
  const Bytes& s = shape.Stream;
  std::vector<size_t> marks;
  for (size_t end = FirstMarkEnd(s.data(), s.size()); end != 0;) {
    marks.push_back(end);
    const size_t next = FirstMarkEnd(s.data() + end, s.size() - end);
    end = next == 0 ? 0 : end + next;
  }
  ASSERT_GE(marks.size(), 10u);
  SerialRun run(1000);  // buffers far smaller than the output
  run.output.Start(run.writer, run.group, text.size());
  run.decoder.Start(run.output);
  size_t at = 2, used = 0;
  for (size_t k = 0; k + 1 < marks.size(); ++k) {
    const size_t half = (marks[k] + marks[k + 1]) / 2;
    ASSERT_EQ(run.decoder.Decode(s.data() + at, marks[k] - at, &used),
              restore::SerialDecoder::Result::InputUsed);
    EXPECT_TRUE(run.decoder.OnBoundary()) << "at mark " << k;
    ASSERT_EQ(run.decoder.Decode(s.data() + marks[k], half - marks[k], &used),
              restore::SerialDecoder::Result::InputUsed);
    EXPECT_FALSE(run.decoder.OnBoundary()) << "between marks " << k << " and " << k + 1;
    at = half;
  }
  ASSERT_EQ(run.decoder.Decode(s.data() + at, s.size() - at, &used),
            restore::SerialDecoder::Result::StreamEnd);
  EXPECT_EQ(at + used, s.size() - 4) << "the trailer is left";
  ASSERT_TRUE(run.writer.Finish());
  EXPECT_EQ(run.output.Total(), text.size());
  EXPECT_EQ(run.output.Adler(), adler32(1, reinterpret_cast<const Bytef*>(text.data()),
                                        static_cast<uInt>(text.size())));
  EXPECT_TRUE(std::string(run.sink.Bytes.begin(), run.sink.Bytes.end()) == text);
}

TEST(SerialDecoder, RefusesOutputPastTheExpectedLength) {
  const std::string text = test::ZipfWords(50000, 4);
  const Shape shape = test::SyncFlushed(text, 50000);
  SerialRun run(4096);
  run.output.Start(run.writer, run.group, text.size() - 1);
  run.decoder.Start(run.output);
  size_t used;
  EXPECT_EQ(run.decoder.Decode(shape.Stream.data() + 2, shape.Stream.size() - 2, &used),
            restore::SerialDecoder::Result::Failed);
  run.group.Cancel();
  run.writer.Finish();
  EXPECT_LT(run.output.Total(), text.size());
}

// zlib's full flush every `every` bytes, as Kelvaro writes its pieces: independent pieces.
Shape FullFlushed(const std::string& data, size_t every) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 6), Z_OK);
  Bytes out(compressBound(data.size()) + data.size() / every * 8 + 64);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  for (size_t at = 0; at < data.size(); at += every) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    z.avail_in = static_cast<uInt>(std::min(every, data.size() - at));
    EXPECT_EQ(deflate(&z, at + every >= data.size() ? Z_FINISH : Z_FULL_FLUSH),
              at + every >= data.size() ? Z_STREAM_END : Z_OK);
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return {out, data.size()};
}

Bytes Flipped(Bytes s, size_t at) {
  s[at] ^= 0x10;
  return s;
}

Bytes Cut(Bytes s, size_t at) {
  s.resize(at);
  return s;
}

TEST(StreamRestore, GivesUncompressVerdictAndBytesOnEveryShape) {
  const std::string text = test::ZipfWords(3'000'000, 5);
  std::string mixed = test::ZipfWords(1'500'000, 6);
  mixed += std::string(6'000'000, '\0');
  mixed += test::ZipfWords(500'000, 7);
  const Shape one_byte = FullFlushed("x", 1);
  const struct {
    const char* what;
    Shape shape;
  } shapes[] = {
      {"independent pieces of 256 KiB", FullFlushed(text, 256 << 10)},
      {"sync flush every 1 KiB", test::SyncFlushed(text, 1024)},
      // Marks that keep the history: pieces after them restored as guesses from the mark.
      {"sync flush every 64 KiB", test::SyncFlushed(text, 64 << 10)},
      {"pigz's blocks of 128 KiB", test::PrimedBlocks(text, 128 << 10)},
      {"tiny pieces", test::TinyPieces(20000)},
      {"empty stored blocks", test::EmptyStoredBlocks(100000)},
      {"pieces failing at their end", test::FailingAtTheirEnd(4, 600000)},
      {"tiny fixed blocks", test::TinyFixedBlocks(text.substr(0, 1'000'000), 64)},
      {"pieces of 8 MiB of zeros: more output than a piece's room",
       FullFlushed(std::string(24 << 20, '\0'), 8 << 20)},
      {"text, then zeros, then text, full flush every 64 KiB", FullFlushed(mixed, 64 << 10)},
      {"one stream", FullFlushed(text, text.size())},
      // As every other writer makes them: no marks, pieces restored from guessed block starts.
      {"one stream, level 1", test::OneStream(text, 1, Z_DEFAULT_STRATEGY)},
      {"one stream, level 6", test::OneStream(text, 6, Z_DEFAULT_STRATEGY)},
      {"one stream, level 9", test::OneStream(text, 9, Z_DEFAULT_STRATEGY)},
      {"one stream, filtered", test::OneStream(text, 6, Z_FILTERED)},
      {"one stream, Huffman codes only", test::OneStream(text, 6, Z_HUFFMAN_ONLY)},
      {"one stream, runs only", test::OneStream(mixed, 6, Z_RLE)},
      {"one stream, fixed codes", test::OneStream(text, 6, Z_FIXED)},
      {"one stream, stored", test::OneStream(text, 0, Z_DEFAULT_STRATEGY)},
      {"one stream, libdeflate level 12", test::Libdeflate(mixed, 12)},
      // Pieces restored from inside one block, which its codes fall into step with.
      {"one long block of dynamic codes", test::Wrapped(test::OneLongBlock(400'000, true, true))},
      {"one long block of fixed codes", test::Wrapped(test::OneLongBlock(400'000, false))},
      {"one stream of text, zeros and text", test::OneStream(mixed, 6, Z_DEFAULT_STRATEGY)},
      {"one stream, fixed blocks each followed by a stored one",
       test::FixedThenStored(text.substr(0, 100'000), 1000, 60'000)},
      {"one stream damaged three quarters in",
       {Flipped(test::OneStream(text, 6, Z_DEFAULT_STRATEGY).Stream, 750'000), text.size()}},
      {"one stream cut two thirds in",
       {Cut(test::OneStream(text, 6, Z_DEFAULT_STRATEGY).Stream, 700'000), text.size()}},
      // Empty blocks up to where the first piece ends ((2 MiB + 64 KiB) / 8 of input), then a
      // reference before the output's start in the next.
      {"one stream reaching before its start in a later piece",
       test::ReachingBeforeTheStart(text.substr(0, 200'000), (PieceBytes + (64 << 10)) / 8)},
      // More than the segment holds, so it is read again while pieces still lie in it.
      {"20 MB of noise, sync flush every 64 KiB",
       test::SyncFlushed(test::RandomBytes(20 << 20, 8), 64 << 10)},
  };
  for (unsigned threads : {2u, 4u, 10u}) {
    concurrency::WorkerPool pool(threads);
    restore::StreamRestore restore(pool);
    ASSERT_TRUE(restore.Prepare());
    for (const auto& sh : shapes) {
      const Bytes& s = sh.shape.Stream;
      const uint64_t n = sh.shape.Size;
      const struct {
        const char* what;
        Bytes stream;
        uint64_t expected;
      } cases[] = {
          {"as written", s, n},
          {"one byte fewer expected", s, n - 1},
          {"one byte more expected", s, n + 1},
          {"a byte flipped in the middle", Flipped(s, s.size() / 2), n},
          {"a byte flipped near the end", Flipped(s, s.size() - 40), n},
          {"cut before the trailer", Bytes(s.begin(), s.end() - 4), n},
      };
      for (const auto& c : cases) {
        if (c.expected == uint64_t(-1)) continue;  // one fewer than none
        SCOPED_TRACE(std::string(sh.what) + ", " + c.what + ", threads " + std::to_string(threads));
        Bytes want;
        const bool zlib_accepts = test::Uncompress(c.stream, c.expected, &want);
        MemorySource in(c.stream.data(), c.stream.size());
        MemorySink out;
        const PayloadStatus status = restore.Run(in, out, nullptr, c.expected);
        EXPECT_EQ(status, zlib_accepts ? PayloadStatus::Done : PayloadStatus::NotRestored);
        if (zlib_accepts) {
          EXPECT_TRUE(out.Bytes == want);
        }
      }
    }
    // The one deliberate difference: an expected length of 0 with a stream that holds data.
    // uncompress reports success and drops the byte; the restore refuses.
    Bytes dropped;
    EXPECT_TRUE(test::Uncompress(one_byte.Stream, 0, &dropped));
    MemorySource in(one_byte.Stream.data(), one_byte.Stream.size());
    MemorySink out;
    EXPECT_EQ(restore.Run(in, out, nullptr, 0), PayloadStatus::NotRestored);
  }
}

// Restores sh and holds its bytes to zlib's.
void ExpectRestoredAsZlib(restore::StreamRestore& restore, const Shape& sh) {
  Bytes want;
  ASSERT_TRUE(test::Uncompress(sh.Stream, sh.Size, &want));
  MemorySource in(sh.Stream.data(), sh.Stream.size());
  MemorySink out;
  ASSERT_EQ(restore.Run(in, out, nullptr, sh.Size), PayloadStatus::Done);
  EXPECT_TRUE(out.Bytes == want);
}

// The block finder may take a stored block's header a few zero bits before where the block
// starts (after a fixed block's end-of-block code, seven zero bits): both read the same block, so
// the guess is chained, not wasted.
TEST(StreamRestore, ChainsAGuessAtAStoredBlockSeenAFewBitsEarly) {
  const Shape sh = test::FixedThenStored(test::ZipfWords(600'000, 9), 1000, 60'000);
  concurrency::WorkerPool pool(6);
  restore::StreamRestore restore(pool);
  ASSERT_TRUE(restore.Prepare());
  ExpectRestoredAsZlib(restore, sh);
  EXPECT_GE(restore.Guessed(), 40u);
}

// A mark that keeps the history (a sync flush, pigz's blocks) is a place to guess from: the
// pieces after it restore on the pool with the window unknown, not on the serial decoder.
TEST(StreamRestore, GuessesFromMarksThatKeepTheHistory) {
  const std::string text = test::ZipfWords(6'000'000, 12);
  const struct {
    const char* what;
    Shape shape;
  } shapes[] = {
      {"sync flush every 64 KiB", test::SyncFlushed(text, 64 << 10)},
      {"pigz's blocks of 128 KiB", test::PrimedBlocks(text, 128 << 10)},
  };
  concurrency::WorkerPool pool(6);
  restore::StreamRestore restore(pool);
  ASSERT_TRUE(restore.Prepare());
  for (const auto& sh : shapes) {
    SCOPED_TRACE(sh.what);
    ExpectRestoredAsZlib(restore, sh.shape);
    EXPECT_GE(restore.GuessedAtMarks(), 6u);
  }
}

// Long blocks with references all through them: a guess from a true start stays
// unclean, and its symbols stop before a block longer than their room is left. Such a start is
// chained; a false one fails inside its first block.
TEST(StreamRestore, ChainsGuessesWhoseNextBlockOutgrowsTheirRoom) {
  // Stretches of 3 MiB where each 24 KiB are the last 24 KiB again, every eighth byte fresh
  // noise: every match reaches back one period, so no 32 KiB are ever free of references into
  // the window unknown. Between them 1 MiB of noise, after which the pieces are cut for output
  // as long as their input.
  const size_t period = 24 << 10;
  const std::string fresh = test::RandomBytes(24 << 20, 31);
  std::string data;
  for (size_t k = 0; k < fresh.size(); ++k) {
    const size_t at = k % (4 << 20);
    data += at < (1 << 20) + period || k % 8 == 0 ? fresh[k] : data[k - period];
  }
  const Shape sh = test::Libdeflate(data, 12);
  concurrency::WorkerPool pool(6);
  restore::StreamRestore restore(pool);
  ASSERT_TRUE(restore.Prepare());
  ExpectRestoredAsZlib(restore, sh);
  EXPECT_GE(restore.Guessed(), 32u);
}

// A block longer than many pieces (ISA-L's fastest level writes a whole stream as one): the pieces
// after its first restore on the pool from inside it, each from the symbol the one before ends at.
TEST(StreamRestore, RestoresPiecesInsideOneLongBlockSideBySide) {
  // How many pieces are chained from inside depends on how soon the pool's jobs are done (the
  // chain does not wait for a guess after waste), from most of them here to none on a busy
  // machine or under an emulator: the bytes never depend on it.
  const struct {
    const char* what;
    Shape shape;
  } shapes[] = {
      {"dynamic codes", test::Wrapped(test::OneLongBlock(1'500'000, true))},
      // Stretches of literals only: the pieces there go on as bytes once clean.
      {"dynamic codes, runs of literals", test::Wrapped(test::OneLongBlock(1'500'000, true, true))},
      {"fixed codes", test::Wrapped(test::OneLongBlock(1'500'000, false))},
  };
  concurrency::WorkerPool pool(6);
  restore::StreamRestore restore(pool);
  ASSERT_TRUE(restore.Prepare());
  for (const auto& sh : shapes) {
    SCOPED_TRACE(sh.what);
    ExpectRestoredAsZlib(restore, sh.shape);
  }
  // Where a piece's decode never falls into step, its first symbol is not the one the piece
  // before ends at, and the serial decoder takes it.
  {
    SCOPED_TRACE("codes that never fall into step");
    ExpectRestoredAsZlib(restore, test::Wrapped(test::LongBlockNeverInStep(6'000'000)));
    EXPECT_EQ(restore.GuessedInBlocks(), 0u);
  }
  // Pieces planned inside the first block that lie in the second, with the first one's codes:
  // in step with its symbols, but not with its bytes.
  {
    SCOPED_TRACE("a second long block of other codes of the same lengths");
    ExpectRestoredAsZlib(restore, test::Wrapped(test::TwoBlocksOfLikeCodes(6'000'000)));
  }
  // Stored blocks after a long block that read as its codes: a guess planned inside the block
  // finds the serial decoder before it inside a stored block at the symbol it starts at.
  SCOPED_TRACE("a long block, then stored blocks that read as its codes");
  ExpectRestoredAsZlib(restore, test::Wrapped(test::LongBlockThenStoredCodes(8'000'000, 8 << 20)));
}

// Damage anywhere in a long block, or in what follows it, is zlib's to judge: a guess inside the
// block decodes on past a flipped byte, and only the chain can find it was not the stream's.
TEST(StreamRestore, OnDamagedLongBlocksItGivesUncompressVerdictAndBytes) {
  const struct {
    const char* what;
    Shape shape;
  } shapes[] = {
      {"dynamic codes", test::Wrapped(test::OneLongBlock(300'000, true, true))},
      {"fixed codes", test::Wrapped(test::OneLongBlock(300'000, false))},
      {"stored blocks that read as its codes",
       test::Wrapped(test::LongBlockThenStoredCodes(1'000'000, 1 << 20))},
  };
  for (unsigned threads : {4u, 10u}) {
    concurrency::WorkerPool pool(threads);
    restore::StreamRestore restore(pool);
    ASSERT_TRUE(restore.Prepare());
    for (const auto& sh : shapes) {
      const Bytes& s = sh.shape.Stream;
      for (size_t k = 1; k < 16; ++k) {
        const size_t at = s.size() * k / 16 + k;
        SCOPED_TRACE(std::string(sh.what) + ", byte " + std::to_string(at) + " flipped, threads " +
                     std::to_string(threads));
        const Bytes damaged = Flipped(s, at);
        Bytes want;
        const bool zlib_accepts = test::Uncompress(damaged, sh.shape.Size, &want);
        MemorySource in(damaged.data(), damaged.size());
        MemorySink out;
        const PayloadStatus status = restore.Run(in, out, nullptr, sh.shape.Size);
        ASSERT_EQ(status, zlib_accepts ? PayloadStatus::Done : PayloadStatus::NotRestored);
        if (zlib_accepts) {
          EXPECT_TRUE(out.Bytes == want);
        }
      }
    }
  }
}

// Holds every mark of zeros it is given to the bytes: a marked block that is not all zeros, or
// marks made for another place than where the write lands, would be wrong bytes in a file.
class MarkCheckingSink final : public Sink {
 public:
  bool Write(const uint8_t* data, size_t n) override {
    Bytes.insert(Bytes.end(), data, data + n);
    return true;
  }
  bool WriteOwnedKnowing(uint8_t* data, size_t n, const ZeroBlocks& zeros) override {
    const uint64_t at = Bytes.size();
    if (zeros.Start != ZeroBlocks::NoStart) {
      EXPECT_EQ(zeros.Start, at);
    }
    for (size_t k = ZeroBlocks::Lead(at); k + ZeroBlockBytes <= n; k += ZeroBlockBytes) {
      bool zero = true;
      for (size_t i = k; i < k + ZeroBlockBytes; ++i) zero = zero && data[i] == 0;
      ZeroBlocksWhole += zero ? 1 : 0;
      if (zeros.Marked(at + k)) {
        ++Marked;
        EXPECT_TRUE(zero) << "a block of data marked as zeros at " << at + k;
      }
    }
    return Write(data, n);
  }
  std::vector<uint8_t> Bytes;
  size_t ZeroBlocksWhole = 0;  // blocks of zeros that lie whole in one write
  size_t Marked = 0;
};

// The restore marks the blocks of zeros its serial decoder makes, where they lie in the output,
// and only those: with nothing on the pool (two threads) every one that lies whole in a write.
TEST(StreamRestore, MarksTheBlocksOfZerosItMakesAndOnlyThose) {
  // As a disk image holds them: zeros, with 4 KiB of noise every MiB and text every 4 MiB; and
  // blocks whose one byte that is not zero is their first or their last.
  const std::string noise = test::RandomBytes(4096, 41);
  std::string image(12 << 20, '\0');
  for (size_t k = 0; k < image.size(); k += 1 << 20) image.replace(k + 777, noise.size(), noise);
  for (size_t k = 0; k < image.size(); k += 4 << 20)
    image.replace(k + 8192, 300'000, test::ZipfWords(300'000, 42 + static_cast<uint32_t>(k)));
  for (size_t k = 5 << 20; k < (6 << 20); k += 3 * ZeroBlockBytes) {
    image[k] = 1;
    image[k + 2 * ZeroBlockBytes - 1] = 2;
  }
  const struct {
    const char* what;
    Shape shape;
  } shapes[] = {
      {"an image as one stream", test::OneStream(image, 6, Z_DEFAULT_STRATEGY)},
      {"an image, runs only", test::OneStream(image, 6, Z_RLE)},
      {"an image in independent pieces of 1 MiB", FullFlushed(image, 1 << 20)},
  };
  for (unsigned threads : {2u, 4u, 10u}) {
    concurrency::WorkerPool pool(threads);
    restore::StreamRestore restore(pool);
    ASSERT_TRUE(restore.Prepare());
    for (const auto& sh : shapes) {
      SCOPED_TRACE(std::string(sh.what) + ", threads " + std::to_string(threads));
      MemorySource in(sh.shape.Stream.data(), sh.shape.Stream.size());
      MarkCheckingSink out;
      ASSERT_EQ(restore.Run(in, out, nullptr, sh.shape.Size), PayloadStatus::Done);
      EXPECT_TRUE(std::string(out.Bytes.begin(), out.Bytes.end()) == image);
      EXPECT_LE(out.Marked, out.ZeroBlocksWhole);
      if (threads == 2) {
        EXPECT_EQ(out.Marked, out.ZeroBlocksWhole);
      }
    }
  }
}

}  // namespace
}  // namespace kelvaro
