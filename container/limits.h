// The lengths the format's 32-bit fields allow.
#pragma once

#include <cstdint>

#include "container/file_header.h"

namespace kelvaro {

// Largest length the 32-bit fields of the format can describe.
constexpr uint64_t FormatLimit = 0xFFFFFFFF;
// The part of it a payload may take behind the header.
constexpr uint64_t PayloadLimit = FormatLimit - HeaderSize;

}  // namespace kelvaro
