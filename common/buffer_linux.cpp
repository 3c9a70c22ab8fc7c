#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "common/buffer.h"

namespace kelvaro {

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

}  // namespace kelvaro
