// Where the zlib stream may be cut into pieces: right after a stream mark (the end of an empty
// stored block at a byte boundary). A mark found in the bytes is only a candidate: it may lie
// inside compressed or stored data, which the restore finds out by inflating up to it. One whose
// next bytes cannot start a block (the reserved type, a stored header whose LEN and NLEN
// disagree) is none.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro {

// The end of the first mark lying wholly in data[0, n), or 0 when there is none.
size_t FirstMarkEnd(const uint8_t* data, size_t n);
// The end of the last mark lying wholly in data[0, n), or 0 when there is none.
size_t LastMarkEnd(const uint8_t* data, size_t n);

}  // namespace kelvaro
