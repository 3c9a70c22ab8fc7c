#include "zstream/mark_finder.h"

#include <cstring>

#include "zstream/deflate_format.h"

namespace kelvaro {
namespace {

// Whether the bytes after a mark's end at data[end] may start a block: not the reserved type,
// and a stored block's LEN and NLEN complements. In a run of full stored blocks a data byte 0
// before a header (00, LEN FF FF, NLEN 00 00) reads as a mark that ends inside the header;
// the bytes after it then read as a stored header whose NLEN is no complement. Where the data
// ends first, it may.
bool MayStartBlock(const uint8_t* data, size_t n, size_t end) {
  if (end >= n) return true;
  const unsigned type = data[end] >> 1 & 3;
  if (type == 3) return false;
  if (type != 0 || n - end < 5) return true;
  const unsigned len = data[end + 1] | data[end + 2] << 8;
  const unsigned nlen = data[end + 3] | data[end + 4] << 8;
  return (len ^ nlen) == 0xFFFF;
}

}  // namespace

size_t FirstMarkEnd(const uint8_t* data, size_t n) {
  // One 0xFF at a time: the mark's third byte, with 00 00 before it and 0xFF after it. memchr
  // runs far faster than memmem on deflate data, where a 0xFF comes every 256 bytes or so.
  const uint8_t* const end = data + n;
  for (const uint8_t* p = data + 2; p + 1 < end;) {
    p = static_cast<const uint8_t*>(
        std::memchr(p, StreamMark[2], static_cast<size_t>(end - 1 - p)));
    if (p == nullptr) return 0;
    if (p[1] == StreamMark[3] && p[-1] == StreamMark[1] && p[-2] == StreamMark[0] &&
        MayStartBlock(data, n, static_cast<size_t>(p - data) + 2))
      return static_cast<size_t>(p - data) + 2;
    ++p;
  }
  return 0;
}

size_t LastMarkEnd(const uint8_t* data, size_t n) {
  const size_t whole = n;
  // From the end, one 0xFF at a time: the mark's last byte.
  while (n >= StreamMarkBytes) {
    const void* p = memrchr(data, StreamMark[3], n);
    if (p == nullptr) return 0;
    const size_t end = static_cast<size_t>(static_cast<const uint8_t*>(p) - data) + 1;
    if (end >= StreamMarkBytes &&
        std::memcmp(data + end - StreamMarkBytes, StreamMark, StreamMarkBytes) == 0 &&
        MayStartBlock(data, whole, end))
      return end;
    n = end - 1;
  }
  return 0;
}

}  // namespace kelvaro
