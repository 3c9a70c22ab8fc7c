// How a payload's run ended: the first failure of a run's tasks is its status. Internal is a
// state the code never reaches (checked builds stop there instead), never the input's or the
// output's fault. InputChanged: the input was cut, grown or written while it was read, so what
// was read is no one version of it.
#pragma once

namespace kelvaro {

enum class PayloadStatus {
  Done,
  ReadError,
  WriteError,
  TooLarge,
  NotRestored,
  NoMemory,
  Internal,
  InputChanged
};

}  // namespace kelvaro
