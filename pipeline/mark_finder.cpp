#include "pipeline/mark_finder.h"

#include <cstring>

#include "zstream/deflate_format.h"

namespace kelvaro::pipeline {

size_t FirstMarkEnd(const uint8_t* data, size_t n) {
  if (n < StreamMarkBytes) return 0;
  const void* m = memmem(data, n, StreamMark, StreamMarkBytes);
  if (m == nullptr) return 0;
  return static_cast<size_t>(static_cast<const uint8_t*>(m) - data) + StreamMarkBytes;
}

size_t LastMarkEnd(const uint8_t* data, size_t n) {
  // From the end, one 0xFF at a time: the mark's last byte.
  while (n >= StreamMarkBytes) {
    const void* p = memrchr(data, StreamMark[3], n);
    if (p == nullptr) return 0;
    const size_t end = static_cast<size_t>(static_cast<const uint8_t*>(p) - data) + 1;
    if (end >= StreamMarkBytes &&
        std::memcmp(data + end - StreamMarkBytes, StreamMark, StreamMarkBytes) == 0)
      return end;
    n = end - 1;
  }
  return 0;
}

}  // namespace kelvaro::pipeline
