// Memory the run owns: locking of secrets so that they never reach swap. The run's fixed buffers
// themselves are common/buffer.h.
#pragma once

#include <cstddef>

namespace kelvaro::os {

// Keeps the pages of [p, p + n) in memory (never swapped out) until the process ends; locks do
// not nest, so they are never taken back. A refusal (a limit on locked memory) is not an error:
// the caller goes on unlocked.
void LockMemory(const void* p, size_t n);

}  // namespace kelvaro::os
