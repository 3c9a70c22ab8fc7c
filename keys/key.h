// The cipher's key, as the password gives it.
#pragma once

#include <cstdint>

namespace kelvaro {

// Five words, the chaining state of the SHA-1 core; the cipher's key. Lives in the caller's storage
// and is wiped by its owner.
struct Key {
  uint32_t Word[5];
};

}  // namespace kelvaro
