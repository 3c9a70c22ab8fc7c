// The restore's inflater: our decoder takes the blocks it proves and zlib goes on from the last
// proven boundary, so every stream must restore exactly as zlib's raw inflate restores it, bytes,
// verdict and end, however the input is cut and whatever the room.
#include "zstream/inflater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "deflate_writer.h"
#include "inflate_differential.h"
#include "stream_shapes.h"
#include "test_data.h"

namespace kelvaro {
namespace {

TEST(Inflater, EveryShapedStreamRestoresAsZlibRestoresIt) {
  const std::string text = test::NumberedLines(50000);
  const std::vector<uint8_t> long_history(text.begin(), text.begin() + 40000);
  const std::vector<uint8_t> short_history(text.begin(), text.begin() + 3);
  const size_t rooms[] = {0, 1, 7, 300, 70000};
  for (const test::NamedStream& s : test::ShapedStreams()) {
    SCOPED_TRACE(s.Name);
    const size_t n = s.Stream.size();
    const std::vector<std::vector<size_t>> cut_sets = {
        {}, {1}, {n / 2}, {n / 3, n / 3 + 1, 2 * n / 3}, {2, 3, 5, 8, 13, 21, 34, 55, 89}};
    for (const auto* history :
         {&short_history, &long_history, static_cast<decltype(&long_history)>(nullptr)})
      for (const auto& cuts : cut_sets)
        for (size_t room : rooms) {
          test::DifferentialCase c{s.Stream, history ? *history : std::vector<uint8_t>{}, cuts,
                                   room};
          EXPECT_EQ(test::CompareWithZlib(c, size_t{1} << 20), "")
              << "history " << c.History.size() << ", room " << room << ", cuts " << cuts.size();
        }
  }
}

// As the serial restore drives it: each piece with the next as input ahead, so that the block
// across a cut is ours, and rooms ended at a boundary short of their end (at a fill, or before a
// block that does not fit) rather than filled by zlib. Bytes, verdict, end and boundaries stay
// zlib's, and every short end is a boundary zlib passed.
TEST(Inflater, WithInputAheadAndRoomsEndedShortEveryShapedStreamRestoresAsZlib) {
  const std::string text = test::NumberedLines(50000);
  const std::vector<uint8_t> history(text.begin(), text.begin() + 40000);
  struct Reach {
    bool ahead;
    size_t room, fill;
  };
  const Reach reaches[] = {{true, 0, 0},     {true, 7, 0},  {false, 0, 1000},     {true, 0, 1},
                           {true, 300, 200}, {false, 7, 3}, {true, 70000, 65536}, {true, 70000, 1}};
  // Beside the shaped streams, zlib's own of prose and of every match length: many blocks, their
  // boundaries anywhere in a byte.
  std::vector<test::NamedStream> streams = test::ShapedStreams();
  const std::string prose = test::ZipfWords(400000, 7);
  const std::vector<uint8_t> matches = test::MatchData(300000, 2);
  streams.push_back(
      {"prose, level 6", test::RawDeflate(reinterpret_cast<const uint8_t*>(prose.data()),
                                          prose.size(), 6, Z_DEFAULT_STRATEGY)});
  streams.push_back({"matches, level 1, fixed codes",
                     test::RawDeflate(matches.data(), matches.size(), 1, Z_FIXED)});
  // Marks that keep the history: a sync flush's, and pigz's blocks primed with the 32 KiB before.
  const std::string part = prose.substr(0, 200000);
  for (const auto& [name, shape] :
       {std::pair{"prose, sync flush every 8 KiB", test::SyncFlushed(part, 8 << 10)},
        std::pair{"prose, pigz's blocks of 32 KiB", test::PrimedBlocks(part, 32 << 10)}})
    streams.push_back({name, shape.Raw()});
  for (const test::NamedStream& s : streams) {
    SCOPED_TRACE(s.Name);
    const size_t n = s.Stream.size();
    const std::vector<std::vector<size_t>> cut_sets = {
        {}, {1}, {n / 2}, {n / 3, n / 3 + 1, 2 * n / 3}, {2, 3, 5, 8, 13, 21, 34, 55, 89}};
    for (const auto& cuts : cut_sets)
      for (const Reach& r : reaches) {
        test::DifferentialCase c{s.Stream, history, cuts, r.room, r.ahead, r.fill};
        EXPECT_EQ(test::CompareWithZlib(c, size_t{1} << 20), "")
            << "ahead " << r.ahead << ", room " << r.room << ", fill " << r.fill << ", cuts "
            << cuts.size();
      }
  }
}

// text at level 6 with a full flush after its first half; *flushed: the stream's length there.
std::vector<uint8_t> RawDeflate(const std::string& text, size_t* flushed) {
  const std::string_view all(text);
  std::vector<size_t> ends;
  std::vector<uint8_t> out = test::RawDeflateParts(
      {{all.substr(0, text.size() / 2), Z_FULL_FLUSH}, {all.substr(text.size() / 2), Z_FINISH}},
      &ends);
  *flushed = ends[0];
  return out;
}

// The hand-over must not hide a decoder that takes nothing: the decoder alone makes a whole
// stream of zlib's back into the text it was made from, and cut short after a flush it stops
// exactly there, with the text's first half.
TEST(DeflateDecoder, DecodesAWholeStreamAndStopsAtTheLastBoundaryBeforeACut) {
  const std::string text = test::NumberedLines(200000);
  size_t flushed = 0;
  const std::vector<uint8_t> stream = RawDeflate(text, &flushed);
  auto decoder = std::make_unique<DeflateDecoder>();
  std::vector<uint8_t> out(text.size() + 1000);
  const DeflateDecoder::Stop whole =
      decoder->Decode(stream.data(), stream.size(), 0, out.data(), 0, out.size(), nullptr, 0);
  EXPECT_TRUE(whole.Final);
  EXPECT_EQ((whole.Bit + 7) / 8, stream.size());
  ASSERT_EQ(whole.Wrote, text.size());
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(whole.Wrote)), text);

  const size_t cut_at = flushed + (stream.size() - flushed) / 2;
  const DeflateDecoder::Stop cut =
      decoder->Decode(stream.data(), cut_at, 0, out.data(), 0, out.size(), nullptr, 0);
  EXPECT_FALSE(cut.Final);
  EXPECT_EQ(cut.Bit, uint64_t{flushed} * 8);
  ASSERT_EQ(cut.Wrote, text.size() / 2);
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(cut.Wrote)),
            text.substr(0, cut.Wrote));
}

// Blocks longer than every input and room it is given stay the decoder's own: alone, with no
// zlib behind it, it goes on inside each block where an input or a room ended and makes zlib's
// bytes, whether the input comes a byte or thousands at a time and the room a byte or more.
TEST(DeflateDecoder, GoesOnInsideBlocksLongerThanItsInputsAndRooms) {
  const std::vector<test::NamedStream> shaped = test::ShapedStreams();
  auto decoder = std::make_unique<DeflateDecoder>();
  size_t seen = 0;
  for (const test::NamedStream& s : shaped) {
    if (s.Name != "fixed: blocks of 5000 symbols" &&
        s.Name != "stored: two blocks of 65535 bytes" &&
        s.Name != "zlib level 6, 150 KB of zeros: one block of all of it")
      continue;
    ++seen;
    const test::ZlibBlocks z = test::WalkWithZlib(s.Stream, {}, size_t{1} << 20);
    ASSERT_EQ(z.End, test::ZlibBlocks::Verdict::Ended) << s.Name;
    for (const auto& [piece, room] : std::vector<std::pair<size_t, size_t>>{
             {1, 1}, {3, 1000}, {1000, 7}, {4096, 300}, {20000, 70000}}) {
      SCOPED_TRACE(s.Name + ", input " + std::to_string(piece) + ", room " + std::to_string(room));
      decoder->Reset();
      std::vector<uint8_t> out(z.Out.size() + 1000);
      size_t used = 0, made = 0, calls = 0;
      uint64_t first = 0;
      bool ended = false;
      size_t more = 0;  // input added where a header was cut
      while (!ended && calls++ < 10'000'000) {
        const size_t n = std::min(piece + more, s.Stream.size() - used);
        const size_t window = std::min(made, WindowBytes);
        const DeflateDecoder::Stop stop =
            decoder->DecodeOn(s.Stream.data() + used, n, first, out.data() + made, 0,
                              std::min(room, out.size() - made), out.data() + made - window, window,
                              UINT64_MAX, SIZE_MAX, uint64_t{n} * 8);
        ASSERT_FALSE(stop.Broken);
        made += stop.Wrote;
        ended = stop.Final;
        if (stop.Paused == DeflateDecoder::Stop::Pause::None && !stop.Final &&
            stop.Bit < uint64_t{n} * 8) {
          // Stopped before a block whose header this input cuts: the next input starts there,
          // with more after it.
          ASSERT_LT(n, s.Stream.size() - used) << "stopped with all the stream given";
          more += 64;
        } else {
          more = 0;
        }
        const uint64_t to = std::min<uint64_t>(stop.Bit, uint64_t{n} * 8);
        used += static_cast<size_t>(to / 8);
        first = stop.Bit - to / 8 * 8;
      }
      ASSERT_TRUE(ended);
      out.resize(made);
      EXPECT_TRUE(out == z.Out) << "made " << made << ", zlib " << z.Out.size();
    }
  }
  EXPECT_EQ(seen, 3u);
}

}  // namespace
}  // namespace kelvaro
