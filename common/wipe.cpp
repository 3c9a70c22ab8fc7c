#include "common/wipe.h"

namespace kelvaro {

void SecureWipe(void* p, std::size_t n) {
  // Stores through a volatile pointer are observable behaviour, so they survive dead-store
  // elimination; the barrier keeps later code from being moved above the clear.
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace kelvaro
