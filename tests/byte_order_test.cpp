// The zlib stream's trailer is the only big-endian field Kelvaro reads or writes: zlib's own
// stream and its own Adler-32 are the reference for both directions.
#include "common/byte_order.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

namespace kelvaro {
namespace {

TEST(ByteOrder, TheZlibTrailerReadsAndWritesAsZlibsAdler32) {
  const char* texts[] = {"", "a", "Wikipedia", "the trailer of a zlib stream is big-endian"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const size_t n = std::strlen(text);
    uLongf length = compressBound(n);
    std::vector<uint8_t> stream(length);
    ASSERT_EQ(compress(stream.data(), &length, reinterpret_cast<const Bytef*>(text), n), Z_OK);
    const auto adler = static_cast<uint32_t>(adler32(
        adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(text), static_cast<uInt>(n)));
    const uint8_t* trailer = stream.data() + length - 4;
    EXPECT_EQ(Load32Be(trailer), adler);
    uint8_t written[4];
    Store32Be(written, adler);
    EXPECT_EQ(std::memcmp(written, trailer, 4), 0);
  }
  // Known bytes, and the same at compile time.
  constexpr uint8_t bytes[4] = {0x11, 0xE6, 0x03, 0x98};  // Adler-32 of "Wikipedia"
  static_assert(Load32Be(bytes) == 0x11E60398);
  EXPECT_EQ(Load32Be(bytes), 0x11E60398u);
}

}  // namespace
}  // namespace kelvaro
