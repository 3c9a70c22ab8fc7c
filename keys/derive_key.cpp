#include "keys/derive_key.h"

#include <cstring>

#include "common/wipe.h"
#include "console/password.h"
#include "keys/sha1.h"
#include "os/memory.h"

namespace kelvaro {

void KeyFromPassword(Key& key, const uint8_t password[PasswordCapacity]) {
  uint8_t block[PasswordCapacity] = {};
  os::LockMemory(block, sizeof block);  // never swapped out with the password in it
  std::memcpy(block, password, sizeof block);
  const uint32_t length = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(block), 64));
  // With length 0 the source never wraps and every byte is copied onto itself, so the block stays
  // as typed; that is how existing containers were keyed.
  for (uint32_t p = length, s = 0; p < 64; ++p) {
    block[p] = block[s];
    if (++s == length) s = 0;
  }
  std::memset(key.Word, 0, sizeof key.Word);
  for (int round = 0; round < 4; ++round) Sha1Compress(key.Word, block);
  SecureWipe(block, sizeof block);
}

bool DeriveKey(Key& key) {
  uint8_t password[PasswordCapacity] = {};
  os::LockMemory(password, sizeof password);
  std::memset(key.Word, 0, sizeof key.Word);
  const bool read = console::ReadPassword(password, PasswordCapacity);
  if (read) KeyFromPassword(key, password);
  SecureWipe(password, sizeof password);
  return read;
}

}  // namespace kelvaro
