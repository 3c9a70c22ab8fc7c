// Memory the run owns: fixed buffers taken once at start-up and reused, and locking of secrets
// so that they never reach swap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro::os {

// An owning, move-only buffer aligned to a page; empty (Data() null) when the memory could not be
// had. Alignment lets a buffer go to the disk directly.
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

// Gives the whole pages inside [p, p + n) back to the system; they read as zero afterwards and
// cost no memory until written again.
void ReleasePages(void* p, size_t n);

// Keeps the pages of [p, p + n) in memory (never swapped out) until the process ends; locks do
// not nest, so they are never taken back. A refusal (a limit on locked memory) is not an error:
// the caller goes on unlocked.
void LockMemory(const void* p, size_t n);

}  // namespace kelvaro::os
