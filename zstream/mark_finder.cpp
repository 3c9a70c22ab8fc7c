#include "zstream/mark_finder.h"

#include <cstring>

#include "zstream/deflate_format.h"

namespace kelvaro {

size_t FirstMarkEnd(const uint8_t* data, size_t n) {
  // One 0xFF at a time: the mark's third byte, with 00 00 before it and 0xFF after it. memchr
  // runs far faster than memmem on deflate data, where a 0xFF comes every 256 bytes or so.
  const uint8_t* const end = data + n;
  for (const uint8_t* p = data + 2; p + 1 < end;) {
    p = static_cast<const uint8_t*>(
        std::memchr(p, StreamMark[2], static_cast<size_t>(end - 1 - p)));
    if (p == nullptr) return 0;
    if (p[1] == StreamMark[3] && p[-1] == StreamMark[1] && p[-2] == StreamMark[0])
      return static_cast<size_t>(p - data) + 2;
    ++p;
  }
  return 0;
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

}  // namespace kelvaro
