// The run's fixed buffers are aligned to the system's own page, whatever its size.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/buffer.h"

namespace kelvaro {
namespace {

TEST(Buffer, AlignedToThePage) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (size_t size : {size_t{1}, size_t{4096}, size_t{3 << 20}}) {
    const Buffer buffer(size);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.Data()) % page, 0u) << size;
    EXPECT_EQ(buffer.Size(), size);
  }
}

}  // namespace
}  // namespace kelvaro
