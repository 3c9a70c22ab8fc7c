// A piece of noise or of data that is already compressed is stored without the level-6 search; a
// piece with any compressible part is compressed. Either way zlib must read the piece back as its
// data and find the final block and the end where the piece says they are, since joining the
// pieces into one stream relies on both. And the Adler-32 of zeros, summed without reading them.
#include "zstream/piece.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "test_data.h"
#include "zstream/adler32.h"

namespace kelvaro {
namespace {

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  return test::AsBytes(test::RandomBytes(n, seed));
}

std::vector<uint8_t> Words(size_t n, uint32_t seed) {
  return test::AsBytes(test::WordText(n, seed));
}

// What a .gz file holds: zlib's deflate of text, from zlib itself.
std::vector<uint8_t> Deflated(size_t n) {
  const auto text = Words(10 * n, 9);
  std::vector<uint8_t> out(compressBound(text.size()));
  uLongf len = out.size();
  EXPECT_EQ(compress2(out.data(), &len, text.data(), text.size(), 6), Z_OK);
  EXPECT_GE(len, n);
  out.resize(n);
  return out;
}

std::vector<uint8_t> Joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// zlib's raw inflate of a piece: its data, and the final block's start and the end from its
// stops after every block.
bool ZlibReads(const uint8_t* stream, size_t length, const std::vector<uint8_t>& data,
               DeflateEnds* ends) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::vector<uint8_t> out(data.size() + 1);
  z.next_in = const_cast<uint8_t*>(stream);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  uint64_t block = 0;
  int r;
  while ((r = inflate(&z, Z_BLOCK)) == Z_OK) {
    if ((z.data_type & 128) == 0) continue;
    const uint64_t at = uint64_t{z.total_in} * 8 - static_cast<unsigned>(z.data_type & 7);
    if (z.data_type & 64) *ends = {block, at};
    block = at;
  }
  out.resize(z.total_out);
  inflateEnd(&z);
  return r == Z_STREAM_END && out == data && z.total_in == length;
}

TEST(PieceCompressor, StoresOnlyPiecesWithNothingToGain) {
  const size_t half = PieceBytes / 2;
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool stored;
  } cases[] = {
      {"noise", Noise(PieceBytes, 1), true},
      {"deflated text, as in a .gz file", Deflated(PieceBytes), true},
      {"a short last piece of noise", Noise(5000, 2), true},
      {"text", Words(PieceBytes, 3), false},
      {"zeros", std::vector<uint8_t>(PieceBytes, 0), false},
      {"noise, then text", Joined(Noise(half, 4), Words(half, 5)), false},
      {"text, then noise", Joined(Words(half, 6), Noise(half, 7)), false},
      {"a short last piece of text", Words(5000, 8), false},
  };
  auto compressor = std::make_unique<PieceCompressor>();
  PieceProbe probe;
  ASSERT_TRUE(compressor->Ready() && probe.Ready());
  std::vector<uint8_t> out(PieceSlotBytes());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.data.size();
    DeflateEnds ends{};
    const PiecePlan plan = probe.Plan(c.data.data(), n);
    EXPECT_EQ(plan.Stored, c.stored);
    ASSERT_LE(plan.Room, out.size());
    // The plan of a piece not yet read, from its samples fetched one by one: the same.
    const PieceProbe::Samples samples = PieceProbe::SamplesOf(n);
    std::vector<uint8_t> gathered;
    for (size_t k = 0; k < samples.Count; ++k)
      gathered.insert(gathered.end(), c.data.begin() + static_cast<long>(samples.At(k)),
                      c.data.begin() + static_cast<long>(samples.At(k) + samples.Bytes));
    ASSERT_LE(gathered.size(), PieceProbe::GatheredBytes());
    const PiecePlan from_samples = probe.PlanGathered(gathered.data(), n);
    EXPECT_EQ(from_samples.Stored, plan.Stored);
    EXPECT_EQ(from_samples.Room, plan.Room);
    const size_t length = compressor->CompressPiece(c.data.data(), n, plan, out.data(), &ends);
    ASSERT_NE(length, 0u) << "the planned room was too small";
    EXPECT_LE(length + PieceEndRoom, plan.Room);
    // Stored blocks hold at most 65535 bytes behind a five-byte header each.
    const size_t stored_length = n + 5 * ((n + 65534) / 65535);
    EXPECT_EQ(length == stored_length, c.stored) << length << " bytes";
    if (!c.stored) {
      EXPECT_LT(length, n);
    }
    DeflateEnds zlib_ends{};
    ASSERT_TRUE(ZlibReads(out.data(), length, c.data, &zlib_ends));
    EXPECT_EQ(ends.FinalHeaderBit, zlib_ends.FinalHeaderBit);
    EXPECT_EQ(ends.EndBit, zlib_ends.EndBit);
  }
}

// The planned room only sizes memory: a piece that does not fit is refused, not cut, and in a full
// room it comes out as it would in any room that holds it. Noise with compressible samples is
// what outgrows its plan.
TEST(PieceCompressor, APieceThatOutgrowsItsRoomIsRefusedThenTheSameInAFullOne) {
  auto compressor = std::make_unique<PieceCompressor>();
  ASSERT_TRUE(compressor->Ready());
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"text", Words(PieceBytes, 11)},
      {"noise", Noise(PieceBytes, 12)},
      {"text, then noise", Joined(Words(PieceBytes / 2, 13), Noise(PieceBytes / 2, 14))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.data.size();
    std::vector<uint8_t> full(PieceSlotBytes());
    DeflateEnds full_ends{};
    const size_t length =
        compressor->CompressPiece(c.data.data(), n, FullRoom(full.size()), full.data(), &full_ends);
    ASSERT_NE(length, 0u);
    DeflateEnds zlib_ends{};
    ASSERT_TRUE(ZlibReads(full.data(), length, c.data, &zlib_ends));
    // Less room than the stream is refused; around its length the compressor may want a few
    // bytes of slack, and from 16 bytes more it always fits. Whatever fits is the same stream.
    for (size_t room = length + PieceEndRoom - 1; room <= length + PieceEndRoom + 16; ++room) {
      std::vector<uint8_t> out(room);
      DeflateEnds ends{};
      const size_t got =
          compressor->CompressPiece(c.data.data(), n, {false, room}, out.data(), &ends);
      if (room < length + PieceEndRoom) {
        EXPECT_EQ(got, 0u);
        continue;
      }
      if (room == length + PieceEndRoom + 16) {
        ASSERT_NE(got, 0u);
      }
      if (got == 0) continue;
      ASSERT_EQ(got, length);
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(got)),
                std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(length)));
      EXPECT_EQ(ends.EndBit, full_ends.EndBit);
    }
  }
}

// Held to zlib's sum over the bytes themselves: after no bytes, a few and many, zeros past each
// of the sums' moduli and the length zlib sums before it reduces.
TEST(Adler32, OfZerosIsZlibsSumOverThem) {
  const std::vector<uint8_t> prefixes[] = {{}, Words(9, 1), Noise(100'000, 2)};
  for (const auto& prefix : prefixes) {
    for (const uint64_t n : {0ull, 1ull, 5552ull, 65521ull, 65522ull, 3ull << 20}) {
      SCOPED_TRACE(std::to_string(prefix.size()) + " bytes, then " + std::to_string(n) + " zeros");
      std::vector<uint8_t> all = prefix;
      all.resize(prefix.size() + n, 0);
      const uLong zlib = adler32(adler32(0, nullptr, 0), all.data(), static_cast<uInt>(all.size()));
      const uint32_t before = Adler32(Adler32Start, prefix.data(), prefix.size());
      EXPECT_EQ(Adler32Zeros(before, n), zlib);
    }
  }
}

}  // namespace
}  // namespace kelvaro
