#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "os/memory.h"

namespace kelvaro::os {

size_t PageSize() {
  // Where the kernel will not say, the largest page Linux uses: whole pages of it are whole pages
  // of every smaller size too.
  static const size_t size = [] {
    const long reported = sysconf(_SC_PAGESIZE);
    return reported > 0 ? static_cast<size_t>(reported) : size_t{65536};
  }();
  return size;
}

Buffer::Buffer(size_t size) {
  void* p = nullptr;
  if (posix_memalign(&p, PageSize(), size ? size : 1) != 0) return;
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
}

Buffer::~Buffer() { std::free(data_); }

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void ReleasePages(void* p, size_t n) {
  const PageRun run = WholePagesInside(reinterpret_cast<uintptr_t>(p), n, PageSize());
  if (run.Length) madvise(reinterpret_cast<void*>(run.Start), run.Length, MADV_DONTNEED);
}

void LockMemory(const void* p, size_t n) { mlock(p, n); }

}  // namespace kelvaro::os
