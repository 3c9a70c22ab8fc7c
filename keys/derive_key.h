// The 160-bit key from the password typed at the terminal.
#pragma once

#include <cstdint>

#include "keys/key.h"

namespace kelvaro {

constexpr uint32_t PasswordCapacity = 65;  // 64 typed bytes and a terminating zero

// The key for a password buffer as the prompt leaves it (bytes up to the first zero, then zeros):
// the bytes before the first zero are repeated cyclically over 64 bytes (an empty password leaves
// the block as it is), then four chained compressions from an all-zero state. The filled block is
// wiped before returning; the buffer is only read.
void KeyFromPassword(Key& key, const uint8_t password[PasswordCapacity]);

// Prompts for the password, reads it and fills all five words of key. Returns false when no
// password could be read (no terminal); key is then all zero. The password is wiped either way.
bool DeriveKey(Key& key);

}  // namespace kelvaro
