// How a payload's run ended: the first failure of a run's tasks is its status.
#pragma once

namespace kelvaro::pipeline {

// InputChanged: the input was cut, grown or written while it was read, so what was read is no one
// version of it.
enum class PayloadStatus {
  Done,
  ReadError,
  WriteError,
  TooLarge,
  NotRestored,
  NoMemory,
  InputChanged
};

}  // namespace kelvaro::pipeline
