#include <alloca.h>
#include <sys/mman.h>

#include <cstdint>

#include "os/memory.h"

namespace kelvaro::os {

void LockMemory(const void* p, size_t n) { mlock(p, n); }

// Not inlined, so that the pages are below every caller's frame; volatile, so the writes stay.
[[gnu::noinline]] void GrowStack(size_t bytes) {
  volatile uint8_t* const stack = static_cast<uint8_t*>(alloca(bytes));
  for (size_t k = 0; k < bytes; k += 4096) stack[k] = 0;
  stack[bytes - 1] = 0;
}

}  // namespace kelvaro::os
