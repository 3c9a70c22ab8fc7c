// How a payload's run ended: the first failure of a run's tasks is its status.
#pragma once

namespace kelvaro {

enum class PayloadStatus { Done, ReadError, WriteError, TooLarge, NotRestored, NoMemory };

}  // namespace kelvaro
