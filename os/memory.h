// Memory the run owns: fixed buffers taken once at start-up and reused, and locking of secrets
// so that they never reach swap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro::os {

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

// A run of whole pages: Start is a multiple of the page size, Length a multiple of it (0 when
// there is no whole page).
struct PageRun {
  uintptr_t Start = 0;
  size_t Length = 0;
};

// The longest run of whole pages of page_size (a power of two) that lies inside
// [address, address + length). The kernel zeroes whole pages from an aligned start, rounding the
// length up, so only this run can be given back without touching a byte outside the range.
constexpr PageRun WholePagesInside(uintptr_t address, size_t length, size_t page_size) {
  const uintptr_t mask = page_size - 1;
  if (address > UINTPTR_MAX - mask || length > UINTPTR_MAX - address) return {};
  const uintptr_t first = (address + mask) & ~mask;
  const uintptr_t end = (address + length) & ~mask;
  if (end <= first) return {};
  return {first, static_cast<size_t>(end - first)};
}

// Gives the whole pages inside [p, p + n) back to the system; they read as zero afterwards and
// cost no memory until written again. Bytes of [p, p + n) in a page that reaches outside it, and
// every byte outside it, are left as they are.
void ReleasePages(void* p, size_t n);

// Keeps the pages of [p, p + n) in memory (never swapped out) until the process ends; locks do
// not nest, so they are never taken back. A refusal (a limit on locked memory) is not an error:
// the caller goes on unlocked.
void LockMemory(const void* p, size_t n);

}  // namespace kelvaro::os
