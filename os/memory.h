// Memory the run owns: locking of secrets so that they never reach swap, and the main thread's
// stack grown before the run. The run's fixed buffers themselves are common/buffer.h.
#pragma once

#include <cstddef>

namespace kelvaro::os {

// Keeps the pages of [p, p + n) in memory (never swapped out) until the process ends; locks do
// not nest, so they are never taken back. A refusal (a limit on locked memory) is not an error:
// the caller goes on unlocked.
void LockMemory(const void* p, size_t n);

// Grows the calling thread's stack bytes below the caller, touching every page: a main-thread
// stack grows on demand, and under a limit on the address space (ulimit -v) a page it first
// needs during the run may not be had, which ends the process with SIGSEGV after the password.
void GrowStack(size_t bytes);

}  // namespace kelvaro::os
