// Plain memory the run owns: fixed buffers taken once at start-up and reused.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro {

// An owning, move-only buffer aligned to a page (PageSize()); empty (Data() null) when the memory
// could not be had. Alignment lets a buffer go to the disk directly.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t size);
  ~Buffer();
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The size of a page as the kernel counts it (4, 16 or 64 KiB, depending on the system).
size_t PageSize();

}  // namespace kelvaro
