// The pending output's holes where the writer says which blocks of zeros it made: such a block is
// left a hole without being read, and marks made for another offset than the file's end are not
// believed. Read back through /proc, since the pending file is open for writing only.
#include "os/pending_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "test_dir.h"

namespace kelvaro {
namespace {

constexpr size_t Block = ZeroBlockBytes;

std::string WrittenBytes(const os::PendingOutput& out) {
  const std::string path = "/proc/self/fd/" + std::to_string(out.Descriptor);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::string bytes(out.Written, '\1');
  EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(fd);
  return bytes;
}

// Where the first data at or after offset lies in the pending file (its length where none does).
off_t DataFrom(const os::PendingOutput& out, off_t offset) {
  return lseek(out.Descriptor, offset, SEEK_DATA);
}

TEST(PendingOutput, AMarkedBlockIsLeftAHoleWithoutBeingRead) {
  // Three blocks after `lead` bytes already written: data, zeros that cannot be read (the
  // page is closed to reading), data.
  for (const size_t lead : {size_t{0}, size_t{100}}) {
    SCOPED_TRACE("after " + std::to_string(lead) + " bytes");
    test::TempDir dir;
    os::PendingOutput out;
    ASSERT_TRUE(os::CreatePending(dir.File("out"), out));
    const std::string before(lead, 'b');
    ASSERT_TRUE(os::WritePending(out, reinterpret_cast<const uint8_t*>(before.data()), lead));
    // The write starts `lead` bytes into the file: its first whole block comes after the lead's
    // rest of a block.
    const size_t head = (Block - lead % Block) % Block;
    const size_t n = head + 3 * Block;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (Block % page != 0) GTEST_SKIP() << "a block is not a whole number of pages";
    const size_t mapped = (n + head % page + 2 * page) / page * page;
    auto* map = static_cast<uint8_t*>(
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    // The unreadable block must start on a page: the write starts as far into a page as its
    // head is.
    uint8_t* data = map + (page - head % page) % page;
    for (size_t k = 0; k < n; ++k) data[k] = static_cast<uint8_t>('a' + k % 23);
    uint8_t* zeros = data + head + Block;
    std::fill(zeros, zeros + Block, uint8_t{0});
    ASSERT_EQ(mprotect(zeros, Block, PROT_NONE), 0);

    ZeroBlocks known;
    known.Start = lead;
    known.Mark(head + Block);
    ASSERT_TRUE(os::WritePending(out, data, n, &known));
    ASSERT_EQ(mprotect(zeros, Block, PROT_READ), 0);

    std::string want = before + std::string(reinterpret_cast<const char*>(data), n);
    EXPECT_TRUE(WrittenBytes(out) == want);
    const auto hole = static_cast<off_t>(lead + head + Block);
    EXPECT_EQ(DataFrom(out, hole), hole + static_cast<off_t>(Block)) << "the zeros are a hole";
    munmap(map, mapped);
  }
}

TEST(PendingOutput, MarksMadeForAnotherOffsetAreNotBelieved) {
  // Marks on blocks of data, made as if the write came at the start of the file, or one block
  // further on, while it comes after 100 bytes: every byte is written as it is.
  for (const uint64_t start : {uint64_t{0}, uint64_t{Block + 100 + 1}}) {
    SCOPED_TRACE("marks for a write at " + std::to_string(start));
    test::TempDir dir;
    os::PendingOutput out;
    ASSERT_TRUE(os::CreatePending(dir.File("out"), out));
    const std::string before(100, 'b');
    ASSERT_TRUE(os::WritePending(out, reinterpret_cast<const uint8_t*>(before.data()), 100));
    std::string data(4 * Block, 'd');
    ZeroBlocks known;
    known.Start = start;
    for (size_t k = ZeroBlocks::Lead(start); k + Block <= data.size(); k += Block) known.Mark(k);
    ASSERT_TRUE(
        os::WritePending(out, reinterpret_cast<uint8_t*>(data.data()), data.size(), &known));
    EXPECT_TRUE(WrittenBytes(out) == before + data);
  }
}

}  // namespace
}  // namespace kelvaro
