/*
 * Keeps the newest output in one contiguous run, oldest byte first, by sliding it down.
 */
#include "restore/history.h"

#include <algorithm>
#include <cstring>

namespace kelvaro::restore {

void History::Append(const uint8_t* data, size_t n) {
  if (n >= WindowBytes) {
    std::memcpy(bytes_, data + n - WindowBytes, WindowBytes);
    length_ = WindowBytes;
    return;
  }
  const size_t keep = std::min(length_, WindowBytes - n);
  // The kept tail can overlap its new place, which memcpy does not allow.
  std::memmove(bytes_, bytes_ + length_ - keep, keep);
  std::memcpy(bytes_ + keep, data, n);
  length_ = keep + n;
}

}  // namespace kelvaro::restore
