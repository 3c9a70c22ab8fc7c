// The check that lets compressed pieces be joined: it must accept a deflate stream exactly when
// the stream decodes to the given data, and say where the final block begins and the stream
// ends. Streams come from zlib itself (stored, fixed and dynamic blocks), from libdeflate, and
// crafted bit by bit for the codes and references zlib refuses; zlib's inflate, stopping after
// every block, is the reader the verdicts and the ends are held against.
#include "zstream/deflate_check.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "deflate_writer.h"
#include "test_data.h"

namespace kelvaro {
namespace {

using test::BitWriter;
using test::Canonical;
using test::DynamicHeader;
using test::Fixed;
using test::Lengths;

// What zlib's raw inflate makes of a stream: whether it decodes to data exactly, and from its
// stops after every block, where the final block begins and the stream ends.
struct ZlibVerdict {
  bool accepts;
  DeflateEnds ends;
};

ZlibVerdict Zlib(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::vector<uint8_t> out(data.size() + 1);
  z.next_in = const_cast<uint8_t*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  ZlibVerdict v{false, {}};
  uint64_t block = 0;
  int r;
  while ((r = inflate(&z, Z_BLOCK)) == Z_OK) {
    if ((z.data_type & 128) == 0) continue;
    const uint64_t at = uint64_t{z.total_in} * 8 - static_cast<unsigned>(z.data_type & 7);
    if (z.data_type & 64) v.ends = {block, at};
    block = at;
  }
  v.accepts = r == Z_STREAM_END && z.total_out == data.size() &&
              std::equal(data.begin(), data.end(), out.begin());
  inflateEnd(&z);
  return v;
}

std::vector<uint8_t> RawZlib(const std::vector<uint8_t>& data, int level, int strategy) {
  return test::RawDeflate(data.data(), data.size(), level, strategy);
}

std::vector<uint8_t> RawLibdeflate(const std::vector<uint8_t>& data) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::vector<uint8_t> out(libdeflate_deflate_compress_bound(c, data.size()));
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

TEST(DeflateCheck, AcceptsExactlyTheDataAStreamDecodesTo) {
  struct Source {
    const char* name;
    std::vector<uint8_t> (*make)(const std::vector<uint8_t>&);
  } sources[] = {
      {"zlib level 0 (stored)",
       [](const std::vector<uint8_t>& d) { return RawZlib(d, 0, Z_DEFAULT_STRATEGY); }},
      {"zlib fixed codes", [](const std::vector<uint8_t>& d) { return RawZlib(d, 6, Z_FIXED); }},
      {"zlib level 6",
       [](const std::vector<uint8_t>& d) { return RawZlib(d, 6, Z_DEFAULT_STRATEGY); }},
      {"libdeflate level 6", RawLibdeflate},
  };
  DeflateCheck check;
  for (const Source& s : sources) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{300000}}) {
      for (int kind : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << s.name << ", " << n << " bytes, kind " << kind);
        const auto data = test::MatchData(n, kind);
        const auto stream = s.make(data);
        DeflateEnds ends{};
        ASSERT_TRUE(check.Check(stream.data(), stream.size(), data.data(), data.size(), &ends));
        const ZlibVerdict z = Zlib(stream, data);
        ASSERT_TRUE(z.accepts);
        EXPECT_EQ(ends.FinalHeaderBit, z.ends.FinalHeaderBit);
        EXPECT_EQ(ends.EndBit, z.ends.EndBit);
        EXPECT_EQ((ends.EndBit + 7) / 8, stream.size()) << "the stream ends in its last byte";
        // The final block's header starts with BFINAL set.
        EXPECT_EQ((stream[ends.FinalHeaderBit / 8] >> (ends.FinalHeaderBit % 8)) & 1, 1);

        if (n > 0) {
          // A changed byte anywhere is seen: every byte of the short inputs, one of the long.
          auto other = data;
          for (size_t at = n <= 1000 ? 0 : n / 2; at < (n <= 1000 ? n : n / 2 + 1); ++at) {
            other[at] ^= 1;
            EXPECT_FALSE(check.Check(stream.data(), stream.size(), other.data(), n, &ends)) << at;
            other[at] ^= 1;
          }
          EXPECT_FALSE(check.Check(stream.data(), stream.size(), data.data(), n - 1, &ends));
        }
        auto longer = data;
        longer.push_back(7);
        EXPECT_FALSE(
            check.Check(stream.data(), stream.size(), longer.data(), longer.size(), &ends));
        EXPECT_FALSE(check.Check(stream.data(), stream.size() - 1, data.data(), n, &ends));
      }
    }
  }
}

// A final block of fixed codes: the literal 'a', then symbol with the distance code after it
// where distance_code is not negative, then the end of the block.
std::vector<uint8_t> FixedAfterA(int symbol, int distance_code) {
  BitWriter w;
  w.Bits(1, 1).Bits(1, 2);
  Fixed(w, 'a');
  Fixed(w, symbol);
  if (distance_code >= 0) w.Code(static_cast<uint32_t>(distance_code), 5);
  return Fixed(w, 256).Done();
}

std::vector<uint8_t> Text(const char* s) { return {s, s + std::strlen(s)}; }

TEST(DeflateCheck, RefusesWhatZlibRefusesAndAcceptsTheRest) {
  // Codes used below: literal 'a' (97), 'b' (98), end of block (256), length 3 (257).
  const auto complete = Lengths(258, {{'a', 1}, {257, 2}, {256, 2}});
  const auto complete_codes = Canonical(complete);
  const auto one_bit_distance = Lengths(1, {{0, 1}});
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    std::vector<uint8_t> data;
    bool accepted;
  } cases[] = {
      {"fixed: a literal and a match one back", FixedAfterA(257, 0), Text("aaaa"), true},
      {"fixed: a match reaching before the data", FixedAfterA(257, 1),  // distance 2
       Text("aaaa"), false},
      {"fixed: distance symbol 30", FixedAfterA(257, 30), Text("aaaa"), false},
      {"fixed: literal/length symbol 286", FixedAfterA(286, -1), Text("a"), false},
      {"reserved block type", BitWriter().Bits(1, 1).Bits(3, 2).Bits(0, 13).Done(), {}, false},
      {"stored: LEN and NLEN disagree",
       BitWriter().Bits(1, 1).Bits(0, 2).Bytes({2, 0, 0xFD, 0xFE, 'x', 'y'}).Done(), Text("xy"),
       false},
      {"stored, then the final block fixed",
       [] {
         BitWriter w;
         w.Bits(0, 1).Bits(0, 2).Bytes({2, 0, 0xFD, 0xFF, 'x', 'y'});
         w.Bits(1, 1).Bits(1, 2);
         Fixed(w, 'z');
         return Fixed(w, 256).Done();
       }(),
       Text("xyz"), true},
      {"no final block", BitWriter().Bits(0, 1).Bits(0, 2).Bytes({1, 0, 0xFE, 0xFF, 'x'}).Done(),
       Text("x"), false},
      {"cut short inside a block",
       [] {
         auto s = FixedAfterA('b', -1);
         s.pop_back();
         return s;
       }(),
       Text("ab"), false},
      {"dynamic: a match with a single one-bit distance code",
       [&] {
         BitWriter w;
         DynamicHeader(w.Bits(1, 1).Bits(2, 2), complete, one_bit_distance);
         w.Code(complete_codes['a'], 1).Code(complete_codes[257], 2).Code(0, 1);
         return w.Code(complete_codes[256], 2).Done();
       }(),
       Text("aaaa"), true},
      {"dynamic: literals only, no distance code",
       [] {
         const auto lengths = Lengths(257, {{'a', 1}, {256, 1}});
         BitWriter w;
         DynamicHeader(w.Bits(1, 1).Bits(2, 2), lengths, Lengths(1, {}));
         return w.Code(0, 1).Code(0, 1).Code(1, 1).Done();  // 'a', 'a', end
       }(),
       Text("aa"), true},
      {"dynamic: incomplete literal/length code",
       [] {
         BitWriter w;
         DynamicHeader(w.Bits(1, 1).Bits(2, 2), Lengths(257, {{'a', 2}, {256, 2}}), Lengths(1, {}));
         return w.Code(0, 2).Code(1, 2).Done();
       }(),
       Text("a"), false},
      {"dynamic: incomplete distance code of two bits",
       [&] {
         BitWriter w;
         DynamicHeader(w.Bits(1, 1).Bits(2, 2), complete, Lengths(1, {{0, 2}}));
         w.Code(complete_codes['a'], 1).Code(complete_codes[257], 2).Code(0, 2);
         return w.Code(complete_codes[256], 2).Done();
       }(),
       Text("aaaa"), false},
      {"dynamic: over-subscribed code",
       [] {
         BitWriter w;
         DynamicHeader(w.Bits(1, 1).Bits(2, 2), Lengths(257, {{'a', 1}, {'b', 1}, {256, 1}}),
                       Lengths(1, {}));
         return w.Code(0, 1).Code(1, 1).Done();
       }(),
       Text("a"), false},
      {"dynamic: no code for the end of the block",
       [] {
         BitWriter w;
         DynamicHeader(w.Bits(1, 1).Bits(2, 2), Lengths(257, {{'a', 1}, {'b', 1}}), Lengths(1, {}));
         return w.Code(0, 1).Bits(0, 8).Done();
       }(),
       Text("a"), false},
      {"dynamic: a repeat before any length",
       [&] {
         BitWriter w;
         DynamicHeader(w.Bits(1, 1).Bits(2, 2), complete, one_bit_distance, true);
         return w.Code(complete_codes['a'], 1).Code(complete_codes[256], 2).Done();
       }(),
       Text("a"), false},
  };
  DeflateCheck check;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZlibVerdict z = Zlib(c.stream, c.data);
    ASSERT_EQ(z.accepts, c.accepted) << "zlib's verdict";
    // The data follows a copy of itself in memory, so a reference before it would find the
    // bytes it wants there: only the check's own bound refuses it.
    std::vector<uint8_t> memory = c.data;
    memory.insert(memory.end(), c.data.begin(), c.data.end());
    DeflateEnds ends{};
    EXPECT_EQ(check.Check(c.stream.data(), c.stream.size(), memory.data() + c.data.size(),
                          c.data.size(), &ends),
              c.accepted);
    if (c.accepted) {
      EXPECT_EQ(ends.FinalHeaderBit, z.ends.FinalHeaderBit);
      EXPECT_EQ(ends.EndBit, z.ends.EndBit);
    }
  }
}

}  // namespace
}  // namespace kelvaro
