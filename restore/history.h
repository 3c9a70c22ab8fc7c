// The last 32 KiB of restored output: the history the serial decoder needs where it takes over
// from pieces restored without one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zstream/deflate_format.h"

namespace kelvaro::restore {

class History {
 public:
  void Clear() { length_ = 0; }
  // Output that follows what is held; only the last WindowBytes of it all are kept.
  void Append(const uint8_t* data, size_t n);
  const uint8_t* Data() const { return bytes_; }
  size_t Length() const { return length_; }

 private:
  uint8_t bytes_[WindowBytes] = {};  // written at construction: see zstream/inflater.h
  size_t length_ = 0;
};

}  // namespace kelvaro::restore
