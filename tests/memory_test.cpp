// Giving written pages back must never zero a byte outside the range it is given: the kernel
// rounds a release up to whole pages of its own size (4, 16 or 64 KiB), so the run handed to it
// must be whole pages of that size lying inside the range.
#include "os/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace kelvaro::os {
namespace {

constexpr size_t KiB = 1024;

struct Case {
  uintptr_t Address;
  size_t Length;
  size_t PageSize;
  uintptr_t Start;  // expected run
  size_t RunLength;
};

TEST(WholePagesInside, KnownRuns) {
  const Case cases[] = {
      // aligned both ends: the whole range
      {0x10000, 0x20000, 4 * KiB, 0x10000, 0x20000},
      {0x10000, 0x20000, 16 * KiB, 0x10000, 0x20000},
      {0x10000, 0x20000, 64 * KiB, 0x10000, 0x20000},
      // a 4 KiB-aligned range that is not 16 KiB-aligned: what the fixed 4096 got wrong
      {0x11000, 0x8000, 4 * KiB, 0x11000, 0x8000},
      {0x11000, 0x8000, 16 * KiB, 0x14000, 0x4000},
      {0x11000, 0x8000, 64 * KiB, 0, 0},
      // a 2 MiB piece at an odd address
      {0x7f0000001234, 0x200000, 4 * KiB, 0x7f0000002000, 0x1ff000},
      {0x7f0000001234, 0x200000, 16 * KiB, 0x7f0000004000, 0x1fc000},
      {0x7f0000001234, 0x200000, 64 * KiB, 0x7f0000010000, 0x1f0000},
      // one byte short of a whole page at either end
      {0x4001, 0x4000, 16 * KiB, 0, 0},
      {0x4000, 0x3fff, 16 * KiB, 0, 0},
      {0x3fff, 0x4002, 16 * KiB, 0x4000, 0x4000},
      // nothing; a range up to the last byte of the address space; one that would wrap past it
      {0x4000, 0, 4 * KiB, 0, 0},
      {UINTPTR_MAX - 0x1ffff, 0x1ffff, 64 * KiB, UINTPTR_MAX - 0x1ffff, 0x10000},
      {UINTPTR_MAX - 0xfff, 0x2000, 4 * KiB, 0, 0},
  };
  for (const Case& c : cases) {
    const PageRun run = WholePagesInside(c.Address, c.Length, c.PageSize);
    EXPECT_EQ(run.Start, c.Start) << std::hex << c.Address << " +" << c.Length << " pages of "
                                  << c.PageSize;
    EXPECT_EQ(run.Length, c.RunLength)
        << std::hex << c.Address << " +" << c.Length << " pages of " << c.PageSize;
  }
}

// The kernel's rule for MADV_DONTNEED, applied to every run: refused unless the start is
// aligned, otherwise it zeroes [start, start + length rounded up to a page). Checked against a
// page-by-page count of the whole pages inside the range.
TEST(WholePagesInside, KernelZeroesNothingOutsideTheRange) {
  for (const size_t page : {4 * KiB, 16 * KiB, 64 * KiB}) {
    for (uintptr_t address = 0x100000 - page - 3; address < 0x100000 + page + 3;
         address += page / 8 - 1) {
      for (size_t length : {size_t{0}, size_t{1}, page - 1, page, page + 1, 2 * page - 1, 3 * page,
                            5 * page + 7, 2 * 1024 * KiB, 2 * 1024 * KiB + 1}) {
        const PageRun run = WholePagesInside(address, length, page);
        size_t inside = 0;
        for (uintptr_t p = 0; p + page <= address + length; p += page)
          if (p >= address) ++inside;
        ASSERT_EQ(run.Length, inside * page) << address << " +" << length << " / " << page;
        if (run.Length == 0) continue;
        ASSERT_EQ(run.Start % page, 0u) << address << " +" << length << " / " << page;
        const uintptr_t zeroedEnd = run.Start + (run.Length + page - 1) / page * page;
        EXPECT_GE(run.Start, address) << address << " +" << length << " / " << page;
        EXPECT_LE(zeroedEnd, address + length) << address << " +" << length << " / " << page;
      }
    }
  }
}

// On this system's own pages: bytes of the range in partial pages and every byte around it keep
// their values; the whole pages inside read as zero.
TEST(ReleasePages, ZeroesOnlyWholePagesInside) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_EQ(PageSize(), page);
  const size_t total = 8 * page;
  void* mapped = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(mapped);
  std::memset(base, 0xA5, total);

  // From 100 bytes into page 1 to 7 bytes into page 6: pages 2 to 5 are whole.
  ReleasePages(base + page + 100, 5 * page - 93);
  std::vector<size_t> wrong;
  for (size_t i = 0; i < total; ++i) {
    const bool released = i >= 2 * page && i < 6 * page;
    if (base[i] != (released ? 0 : 0xA5)) wrong.push_back(i);
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " bytes wrong, first at " << wrong[0];

  // Less than a page, and a page less one byte: nothing.
  std::memset(base, 0xA5, total);
  ReleasePages(base + 1, page);
  ReleasePages(base + 3 * page, page - 1);
  for (size_t i = 0; i < total; ++i) ASSERT_EQ(base[i], 0xA5) << "byte " << i;
  munmap(mapped, total);
}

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
}  // namespace kelvaro::os
