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

void LockMemory(const void* p, size_t n) { mlock(p, n); }

}  // namespace kelvaro::os
