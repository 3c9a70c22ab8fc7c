// The check that lets compressed pieces be joined: it must accept a deflate stream exactly when
// the stream decodes to the given data, and say where the final block begins and the stream
// ends. Streams come from zlib itself (stored, fixed and dynamic blocks) and from libdeflate.
#include "zstream/deflate_check.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace kelvaro {
namespace {

std::vector<uint8_t> RawZlib(const std::vector<uint8_t>& data, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 16);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::vector<uint8_t> RawLibdeflate(const std::vector<uint8_t>& data) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::vector<uint8_t> out(libdeflate_deflate_compress_bound(c, data.size()));
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

std::vector<uint8_t> Data(size_t n, int kind) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(static_cast<uint32_t>(n + kind));
  for (size_t k = 0; k < n; ++k)
    v[k] = kind == 0 ? static_cast<uint8_t>(rng())
                     : static_cast<uint8_t>("abcab"[(k / 7 + rng() % 2) % 5]);
  return v;
}

TEST(CheckDeflate, AcceptsExactlyTheDataAStreamDecodesTo) {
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
  for (const Source& s : sources) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{300000}}) {
      for (int kind : {0, 1}) {
        SCOPED_TRACE(testing::Message() << s.name << ", " << n << " bytes, kind " << kind);
        const auto data = Data(n, kind);
        const auto stream = s.make(data);
        DeflateEnds ends{};
        ASSERT_TRUE(CheckDeflate(stream.data(), stream.size(), data.data(), data.size(), &ends));
        EXPECT_LE(ends.FinalHeaderBit, ends.EndBit);
        EXPECT_EQ((ends.EndBit + 7) / 8, stream.size()) << "the stream ends in its last byte";
        // The final block's header starts with BFINAL set.
        EXPECT_EQ((stream[ends.FinalHeaderBit / 8] >> (ends.FinalHeaderBit % 8)) & 1, 1);

        if (n > 0) {
          auto other = data;
          other[n / 2] ^= 1;
          EXPECT_FALSE(CheckDeflate(stream.data(), stream.size(), other.data(), n, &ends));
          EXPECT_FALSE(CheckDeflate(stream.data(), stream.size(), data.data(), n - 1, &ends));
        }
        auto longer = data;
        longer.push_back(7);
        EXPECT_FALSE(
            CheckDeflate(stream.data(), stream.size(), longer.data(), longer.size(), &ends));
        EXPECT_FALSE(CheckDeflate(stream.data(), stream.size() - 1, data.data(), n, &ends));
      }
    }
  }
}

}  // namespace
}  // namespace kelvaro
