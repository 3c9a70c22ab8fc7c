// The run of `kelvaro FILE`, from the version line to the exit status.
#pragma once

#include <string>

#include "console/console.h"

namespace kelvaro::app {

// Exit statuses; the process reports their low byte (-1 is 255, and so on).
enum Status : int {
  StatusDone = 0,
  StatusUsage = -1,
  StatusCannotOpen = -2,
  StatusFileError = -3,  // short read, output not created or not written, input too large
  StatusNotRestored = -4,
  StatusNoPassword = -5,
  StatusNoMemory = -6,
};

// Runs the whole tool on the command line, printing through console.
int Run(console::Console& console, int argc, char** argv);

// ".enc" appended when encrypting; when decrypting a trailing ".enc" (case-sensitive) removed, or
// ".dec" appended.
std::string OutputName(const std::string& input_name, bool decrypting);

}  // namespace kelvaro::app
