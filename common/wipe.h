// Clearing of key material.
#pragma once

#include <cstddef>

namespace kelvaro {

// Sets n bytes at p to zero in a way the optimiser may not drop, even when p is never read again.
void SecureWipe(void* p, std::size_t n);

}  // namespace kelvaro
