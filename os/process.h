// Process-wide precautions taken before anything else runs.
#pragma once

namespace kelvaro::os {

// Makes the process non-dumpable with a core limit of 0, so no core file or ptrace attach by
// another user can read a typed password, the key or the plaintext; and opens /dev/null on any
// of descriptors 0, 1 and 2 that is closed, so that no file the run opens can take their place
// and receive the screen.
void HardenProcess();

}  // namespace kelvaro::os
