#include "stream/stream.h"

#include <cstring>

namespace kelvaro {

int64_t MemorySource::Read(uint8_t* buffer, size_t n) {
  const int64_t k = ReadAt(next_, buffer, n);
  next_ += static_cast<size_t>(k);
  return k;
}

int64_t MemorySource::ReadAt(uint64_t offset, uint8_t* buffer, size_t n) {
  if (offset >= length_) return 0;
  const size_t k = n < length_ - offset ? n : static_cast<size_t>(length_ - offset);
  if (k > 0) std::memcpy(buffer, start_ + offset, k);
  return static_cast<int64_t>(k);
}

bool MemorySink::Write(const uint8_t* data, size_t n) {
  Bytes.insert(Bytes.end(), data, data + n);
  return true;
}

int64_t PrefixedSource::Read(uint8_t* buffer, size_t n) {
  const size_t k = n < left_ ? n : left_;
  if (k > 0) std::memcpy(buffer, prefix_, k);
  prefix_ += k;
  left_ -= k;
  if (k == n) return static_cast<int64_t>(k);
  const int64_t r = rest_.Read(buffer + k, n - k);
  return r < 0 ? -1 : static_cast<int64_t>(k) + r;
}

}  // namespace kelvaro
