// What the code relies on in the shape of a zlib stream (RFC 1950) and of its deflate data
// (RFC 1951).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro {

// ---- The zlib stream around the deflate data ----

// Deflate, 32 KiB window, default level: the header zlib writes.
constexpr uint8_t ZlibHeader[2] = {0x78, 0x9C};
constexpr size_t ZlibHeaderBytes = sizeof ZlibHeader;
// The Adler-32 of the output, big-endian, behind the final block.
constexpr size_t TrailerBytes = 4;
// The history a back-reference may reach into.
constexpr size_t WindowBytes = size_t{32} << 10;
// The end of an empty stored block at a byte boundary (zlib's sync and full flush): its length
// and the length's complement. The block after it starts on the next byte.
constexpr uint8_t StreamMark[4] = {0x00, 0x00, 0xFF, 0xFF};
constexpr size_t StreamMarkBytes = sizeof StreamMark;

// ---- Deflate's code sizes ----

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
