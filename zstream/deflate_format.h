// Constants of the deflate format (RFC 1951) that more than one part of the stream code needs.
#pragma once

#include <cstddef>

namespace kelvaro {

// Deflate's code sizes
constexpr int MaxCodeBits = 15;           // the longest literal/length or distance code
constexpr int MaxCodeLengthBits = 7;      // the longest code of the code-length code
constexpr int LitLenSymbols = 288;        // literal/length symbols, 286 and 287 never valid
constexpr int MaxLitLenCodes = 286;       // most literal/length codes a dynamic block may send
constexpr int DistanceSymbols = 32;       // distance symbols, 30 and 31 never valid
constexpr int MaxDistanceCodes = 30;      // most distance codes a dynamic block may send
constexpr int CodeLengthSymbols = 19;     // symbols of the code that sends the code lengths
constexpr int EndOfBlock = 256;           // the literal/length symbol that ends a block
constexpr size_t MaxStoredBytes = 65535;  // the most a stored block holds

}  // namespace kelvaro
