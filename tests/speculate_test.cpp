// Speculation, the parallel restore's way into a stream at a block boundary whose window is not
// known: from every true boundary of a stream (found by zlib's inflate stopping after each block),
// the speculated symbols resolved with the window zlib had there, and the decoding on from the
// first clean boundary, must give zlib's bytes; a reference before the output must fail its
// resolution exactly where zlib reports a distance too far back; and on damaged and crafted blocks
// the speculation must stop exactly where Decode with the true window stops, at a boundary zlib
// passed. zlib is the reader every byte and boundary is held against
// (tests/inflate_differential.h).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "deflate_writer.h"
#include "inflate_differential.h"
#include "stream_shapes.h"
#include "test_data.h"
#include "zstream/deflate_decoder.h"
#include "zstream/deflate_format.h"

namespace kelvaro {
namespace {

constexpr size_t Cap = size_t{4} << 20;

std::vector<uint8_t> Deflate(const std::string& data, int level, int strategy,
                             const std::string& dictionary = "") {
  return test::RawDeflate(reinterpret_cast<const uint8_t*>(data.data()), data.size(), level,
                          strategy, dictionary);
}

// Every boundary zlib passes as a start, with no stop and with stops just before, at and after
// the next boundaries; accumulates what the cases reached into *seen.
void FromEveryBoundary(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& history,
                       test::SpeculationSeen* seen) {
  const test::ZlibBlocks z = test::WalkWithZlib(stream, history, Cap);
  for (size_t k = 0; k < z.Boundaries.size(); ++k) {
    std::vector<uint64_t> stops = {UINT64_MAX, 0};
    if (k + 1 < z.Boundaries.size()) {
      const uint64_t next = z.Boundaries[k + 1].Bit - z.Boundaries[k].Bit;
      stops.insert(stops.end(), {next - 1, next, next + 1});
    }
    for (uint64_t stop : stops)
      ASSERT_EQ(test::SpeculateLikeZlib(stream, z, {k, stop}, seen), "")
          << "boundary " << k << " of " << z.Boundaries.size() << ", stop after " << stop;
  }
}

TEST(Speculate, FromEveryBoundaryOfZlibsStreamsTheBytesAreZlibs) {
  const std::vector<std::pair<std::string, std::string>> data = {
      {"prose", test::ZipfWords(600000, 7)},
      {"numbered lines", test::NumberedLines(40000)},
      {"binary", test::Binary(600000)},
      {"matches of every length",
       [] {
         const auto m = test::MatchData(700000, 2);
         return std::string(m.begin(), m.end());
       }()},
  };
  const struct {
    int level, strategy;
  } kinds[] = {{1, Z_DEFAULT_STRATEGY},
               {6, Z_DEFAULT_STRATEGY},
               {9, Z_DEFAULT_STRATEGY},
               {6, Z_FILTERED},
               {6, Z_HUFFMAN_ONLY},
               {6, Z_RLE},
               {6, Z_FIXED},
               {0, Z_DEFAULT_STRATEGY}};
  test::SpeculationSeen seen;
  for (const auto& [name, d] : data)
    for (const auto& k : kinds) {
      SCOPED_TRACE(name + ", level " + std::to_string(k.level) + ", strategy " +
                   std::to_string(k.strategy));
      FromEveryBoundary(Deflate(d, k.level, k.strategy), {}, &seen);
    }
  // Other writers' streams, from their marks that keep the history (a sync flush, pigz's blocks)
  // and from libdeflate's long blocks at its highest level.
  const std::string& prose = data[0].second;
  const struct {
    const char* what;
    test::Shape shape;
  } writers[] = {
      {"sync flush every 16 KiB", test::SyncFlushed(prose, 16 << 10)},
      {"pigz's blocks of 64 KiB", test::PrimedBlocks(prose, 64 << 10)},
      {"libdeflate level 12, binary", test::Libdeflate(data[2].second, 12)},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.what);
    FromEveryBoundary(w.shape.Raw(), {}, &seen);
  }
  // The cases went through what they are meant to: references resolved, then clean and on.
  EXPECT_GT(seen.WithReferences, 100u);
  EXPECT_GT(seen.Clean, 100u);
}

// A stream made after a preset dictionary refers into it from its first block on: given less of
// the dictionary than it uses (zlib reaches at most 32506 bytes back), zlib refuses a distance too
// far back, and the resolution of the speculated symbols must fail at exactly that byte; given all
// of it, everything resolves.
TEST(Speculate, AReferenceBeforeTheOutputFailsExactlyWhereZlibRefusesIt) {
  const std::string text = test::ZipfWords(300000, 3);
  const std::string dictionary = text.substr(0, WindowBytes);
  const std::vector<uint8_t> stream =
      Deflate(text.substr(WindowBytes), 6, Z_DEFAULT_STRATEGY, dictionary);
  for (size_t given : {size_t{0}, size_t{1}, size_t{5000}, size_t{20000}, WindowBytes}) {
    SCOPED_TRACE("history of " + std::to_string(given));
    const std::vector<uint8_t> history(dictionary.end() - static_cast<std::ptrdiff_t>(given),
                                       dictionary.end());
    const test::ZlibBlocks z = test::WalkWithZlib(stream, history, Cap);
    ASSERT_EQ(z.End == test::ZlibBlocks::Verdict::Refused, given < WindowBytes) << z.Message;
    test::SpeculationSeen seen;
    FromEveryBoundary(stream, history, &seen);
    EXPECT_EQ(seen.TooFarBack > 0, given < WindowBytes);
  }
  // The written shapes that reach before the output, with and without a little history.
  test::SpeculationSeen seen;
  for (const test::NamedStream& s : test::ShapedStreams())
    for (size_t given : {size_t{0}, size_t{3}}) {
      SCOPED_TRACE(s.Name);
      FromEveryBoundary(s.Stream, std::vector<uint8_t>(given, 'h'), &seen);
    }
  EXPECT_GT(seen.TooFarBack, 0u);
}

// A zlib stream cut by a sync flush, then a written stream: the written blocks start at a
// boundary in the middle of a stream, after a window of 32 KiB or less.
std::vector<uint8_t> AfterSyncFlush(const std::string& text, const std::vector<uint8_t>& tail) {
  std::vector<uint8_t> out = test::RawDeflateParts({{text, Z_SYNC_FLUSH}});
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Damaged and crafted blocks: the speculation takes exactly the blocks Decode with the true
// window takes and zlib passes, whatever the block that stops them.
TEST(Speculate, OnDamagedAndCraftedBlocksItStopsWhereDecodeAndZlibStop) {
  const std::string text = test::ZipfWords(100000, 11);
  const std::string short_text = text.substr(0, 2000);
  for (const test::NamedStream& s : test::ShapedStreams()) {
    SCOPED_TRACE(s.Name);
    for (const auto* before : {&text, &short_text})
      FromEveryBoundary(AfterSyncFlush(*before, s.Stream), {}, nullptr);
  }
  // Three references, then stored blocks whose boundaries fall one symbol short of a window
  // past them and exactly a window past them: clean at the second, not the first.
  {
    test::BitWriter w;
    w.Bits(0, 1).Bits(1, 2);
    test::Fixed(test::Fixed(w, 257).Code(0, 5), 256);  // three bytes from one back
    std::vector<uint8_t> stored = {0xFF, 0x7F, 0x00, 0x80};
    stored.resize(4 + 32767, 'x');
    w.Bits(0, 1).Bits(0, 2).Bytes(stored);
    for (int final : {0, 0, 1}) w.Bits(final, 1).Bits(0, 2).Bytes({1, 0, 0xFE, 0xFF, 'y'});
    test::SpeculationSeen seen;
    FromEveryBoundary(w.Done(), {'h'}, &seen);
    EXPECT_GT(seen.Clean, 0u);
  }
  // Every eighth bit of zlib's streams flipped in turn, a block refused or changed anywhere.
  const std::vector<uint8_t> streams[] = {Deflate(text, 6, Z_DEFAULT_STRATEGY),
                                          Deflate(text, 6, Z_FIXED)};
  for (const auto& good : streams)
    for (size_t bit = 3; bit < good.size() * 8; bit += 8 * 97 + 1) {
      std::vector<uint8_t> damaged = good;
      damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      const test::ZlibBlocks z = test::WalkWithZlib(damaged, {}, Cap);
      for (size_t k = 0; k < z.Boundaries.size(); ++k)
        ASSERT_EQ(test::SpeculateLikeZlib(damaged, z, {k, UINT64_MAX}), "") << "bit " << bit;
    }
}

// From inside a block, as a piece of a long block restores: the block's state taken at a symbol,
// the rest speculated a room at a time, through later blocks, to the stream's end or zlib's
// verdict. Pauses at bits spread over each stream, rooms of 300 symbols (a pause every few
// matches) and of 100,000.
TEST(Speculate, FromInsideABlockTheBytesAreZlibs) {
  const std::string text = test::ZipfWords(200000, 13);
  std::vector<test::NamedStream> streams = {
      {"zlib level 6", Deflate(text, 6, Z_DEFAULT_STRATEGY)},
      {"zlib fixed codes", Deflate(text, 6, Z_FIXED)},
      {"zlib runs", Deflate(std::string(300000, 'z') + text, 6, Z_RLE)},
      {"one long block of dynamic codes", test::OneLongBlock(200000, true, true)},
      {"one long block of fixed codes", test::OneLongBlock(200000, false)},
      {"two long blocks of like codes", test::TwoBlocksOfLikeCodes(100000)},
  };
  for (const test::NamedStream& s : test::ShapedStreams())
    streams.push_back({s.Name, AfterSyncFlush(text.substr(0, 2000), s.Stream)});
  size_t inside = 0;
  for (const auto& [name, stream] : streams) {
    SCOPED_TRACE(name);
    const test::ZlibBlocks z = test::WalkWithZlib(stream, {}, Cap);
    for (uint64_t k = 1; k < 8; ++k)
      for (size_t step : {size_t{300}, size_t{100000}}) {
        bool was_inside = false;
        ASSERT_EQ(test::SpeculateInsideLikeZlib(stream, z, stream.size() * k, step, &was_inside),
                  "")
            << "paused " << k << "/8 in, rooms of " << step;
        inside += was_inside ? 1 : 0;
      }
  }
  EXPECT_GT(inside, 60u);
}

// The symbols themselves: from the boundary after a sync flush behind 32 KiB of random bytes, 300
// of them repeated (zlib finds the one match) are the references to their places in the window,
// and random bytes after them, which repeat nothing that far back, make it clean before the end.
TEST(Speculate, RepeatsOfTheUnknownWindowAreReferencesToItsBytes) {
  const std::string window = test::RandomBytes(WindowBytes, 5);
  const std::string after = test::RandomBytes(3 * WindowBytes, 9);
  const std::string text = window.substr(1000, 300) + after;
  std::vector<size_t> ends;
  const std::vector<uint8_t> stream =
      test::RawDeflateParts({{window, Z_SYNC_FLUSH}, {text, Z_FINISH}}, &ends);
  const uint64_t start = uint64_t{ends[0]} * 8;

  auto decoder = std::make_unique<DeflateDecoder>();
  auto resolver = std::make_unique<SymbolResolver>();
  std::vector<uint16_t> symbols(text.size());
  const DeflateDecoder::Speculation s = decoder->Speculate(
      stream.data(), stream.size(), start, UINT64_MAX, symbols.data(), symbols.size());
  ASSERT_GE(s.At.Wrote, 300u);
  // The 300 bytes repeated from 1000 bytes into the window: the references 1000 to 1299.
  for (size_t k = 0; k < 300; ++k) ASSERT_EQ(symbols[k], 256 + 1000 + k) << k;
  std::vector<uint8_t> bytes(s.At.Wrote);
  ASSERT_TRUE(resolver->Resolve(symbols.data(), s.At.Wrote,
                                reinterpret_cast<const uint8_t*>(window.data()), window.size(),
                                bytes.data()));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text.substr(0, s.At.Wrote));
  // Random bytes repeat nothing: clean once a window of them is made, before the stream's end.
  EXPECT_TRUE(s.Clean);
  EXPECT_FALSE(s.At.Final);
  EXPECT_GE(s.At.Wrote, 300 + WindowBytes);
  // With the window's last bytes only: reference 1000 is the first byte of the last
  // WindowBytes - 1000; one byte fewer and it lies before them.
  const auto* tail = reinterpret_cast<const uint8_t*>(window.data()) + 1000;
  EXPECT_FALSE(
      resolver->Resolve(symbols.data(), s.At.Wrote, tail + 1, WindowBytes - 1001, bytes.data()));
  ASSERT_TRUE(
      resolver->Resolve(symbols.data(), s.At.Wrote, tail, WindowBytes - 1000, bytes.data()));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text.substr(0, s.At.Wrote));
}

}  // namespace
}  // namespace kelvaro
