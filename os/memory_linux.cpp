#include <sys/mman.h>

#include "os/memory.h"

namespace kelvaro::os {

void LockMemory(const void* p, size_t n) { mlock(p, n); }

}  // namespace kelvaro::os
