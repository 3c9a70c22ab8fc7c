#include <sys/mman.h>

#include <cstdlib>
#include <utility>

#include "os/memory.h"

namespace kelvaro::os {

constexpr size_t PageAlignment = 4096;

Buffer::Buffer(size_t size) {
  void* p = nullptr;
  if (posix_memalign(&p, PageAlignment, size ? size : 1) != 0) return;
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
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (start + PageAlignment - 1) & ~(PageAlignment - 1);
  const uintptr_t end = (start + n) & ~(PageAlignment - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

void LockMemory(const void* p, size_t n) { mlock(p, n); }

}  // namespace kelvaro::os
