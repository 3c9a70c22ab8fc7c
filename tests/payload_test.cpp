// The payload is a standard zlib stream: what we write must be restored by zlib itself, and what
// zlib writes must be restored by us, with the exact-length rule (bytes behind the stream are
// allowed, a short or long result is not).
#include "app/payload.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace kelvaro {
namespace {

std::vector<uint8_t> Sample(size_t n, bool compressible) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(1234);
  for (size_t k = 0; k < n; ++k)
    v[k] = compressible ? static_cast<uint8_t>("the quick brown fox "[k % 20] ^ (k / 997 % 3))
                        : static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> OurStream(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(PackCapacity(data.size()));
  const size_t n = Pack(data.data(), data.size(), out.data(), out.size());
  out.resize(n);
  return out;
}

std::vector<uint8_t> ZlibStream(const std::vector<uint8_t>& data) {
  uLongf n = compressBound(data.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress(out.data(), &n, data.data(), data.size()), Z_OK);
  out.resize(n);
  return out;
}

TEST(Payload, ZlibRestoresWhatWeWrite) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{1} << 20}) {
    for (bool compressible : {true, false}) {
      const auto data = Sample(n, compressible);
      const auto stream = OurStream(data);
      ASSERT_FALSE(stream.empty());
      EXPECT_EQ(stream[0], 0x78);
      EXPECT_EQ(stream[1], 0x9C);
      if (n == 0) {
        EXPECT_EQ(stream.size(), 8u);
      }
      std::vector<uint8_t> back(n + 1);
      uLongf back_n = n;
      EXPECT_EQ(uncompress(back.data(), &back_n, stream.data(), stream.size()), Z_OK) << n;
      back.resize(back_n);
      EXPECT_EQ(back, data) << n << (compressible ? " text" : " random");
    }
  }
}

// Large inputs are compressed in pieces on several threads and joined into one stream; zlib must
// read the joined stream as one, at sizes on and around the piece boundaries and for data that
// packs to stored blocks (noise), to long matches (zeros) and to ordinary ones (text).
TEST(Payload, ZlibRestoresLargeStreamsMadeInPieces) {
  const size_t mib = size_t{1} << 20;
  for (size_t n : {4 * mib, 4 * mib + 1, 6 * mib - 1, 9 * mib + 12345}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<uint8_t> data = kind == 0 ? Sample(n, true)
                                  : kind == 1 ? Sample(n, false)
                                              : std::vector<uint8_t>(n, 0);
      const auto stream = OurStream(data);
      ASSERT_FALSE(stream.empty()) << n;
      std::vector<uint8_t> back(n);
      uLongf back_n = n;
      ASSERT_EQ(uncompress(back.data(), &back_n, stream.data(), stream.size()), Z_OK)
          << n << " kind " << kind;
      EXPECT_EQ(back_n, n);
      EXPECT_TRUE(back == data) << n << " kind " << kind;
      std::vector<uint8_t> ours(n);
      EXPECT_EQ(Unpack(stream.data(), stream.size(), ours.data(), n), UnpackResult::Restored);
    }
  }
}

TEST(Payload, WeRestoreWhatZlibWrites) {
  const auto data = Sample(300000, true);
  auto stream = ZlibStream(data);
  std::vector<uint8_t> out(data.size());
  EXPECT_EQ(Unpack(stream.data(), stream.size(), out.data(), out.size()), UnpackResult::Restored);
  EXPECT_EQ(out, data);
}

TEST(Payload, ExactLengthRule) {
  const auto data = Sample(5000, true);
  const auto stream = ZlibStream(data);
  std::vector<uint8_t> out(data.size() + 10);
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    size_t expected;
    UnpackResult result;
  } cases[] = {
      {"exact", stream, data.size(), UnpackResult::Restored},
      {"bytes behind the stream",
       [&] {
         auto s = stream;
         s.insert(s.end(), 50, 0xAA);
         return s;
       }(),
       data.size(), UnpackResult::Restored},
      {"one byte too few expected", stream, data.size() - 1, UnpackResult::Damaged},
      {"one byte too many expected", stream, data.size() + 1, UnpackResult::Damaged},
      {"cut short", {stream.begin(), stream.end() - 1}, data.size(), UnpackResult::Damaged},
      {"trailer damaged",
       [&] {
         auto s = stream;
         s.back() ^= 1;
         return s;
       }(),
       data.size(), UnpackResult::Damaged},
      {"empty", {}, 0, UnpackResult::Damaged},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Unpack(c.stream.data(), c.stream.size(), out.data(), c.expected), c.result) << c.name;
}

}  // namespace
}  // namespace kelvaro
