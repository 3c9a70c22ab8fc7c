// The masked password entry: every stored key is answered by a random decoy character, so the
// screen shows nothing that depends on what was typed.
#pragma once

#include <cstdint>

namespace kelvaro::console {

// The 94 printable characters 0x21-0x7E, in keyboard order.
extern const char DecoyTable[95];

// Prompts in yellow and reads raw keys from the controlling terminal into buffer until Enter (13);
// at most capacity - 1 codes are kept, followed by a zero byte. Each stored code is answered by
// one dark-grey decoy. Keys after the entry is full (the key that fills the last byte, and any
// that follow it up to Enter) are read, answered by decoys and dropped. Returns false, with the
// buffer ended where input stopped, when no terminal can be read (none at all, end of input,
// hang-up). capacity must be at least 1. The prompt and the decoys go to the terminal the keys are
// read from when standard output is not a terminal. After the entry the terminal stays without
// echo until the Console gives it back at exit (terminal::KeySourceGiveBack), discarding the keys
// typed in the meantime.
bool ReadPassword(uint8_t* buffer, uint32_t capacity);

}  // namespace kelvaro::console
