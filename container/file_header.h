// The container: a 416-byte clear header, then the encrypted payload to the end of the file.
// All integers little-endian; UnpackedSize sits unaligned at offset 13.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro {

constexpr size_t HeaderSize = 416;
constexpr uint32_t HeaderMagic = 0x0A564C4B;  // the bytes "KLV\n"
constexpr uint32_t HeaderVersion = 1;

namespace HeaderOffset {
constexpr size_t Magic = 0;
constexpr size_t Version = 4;
constexpr size_t Nonce = 8;
constexpr size_t Packed = 12;
constexpr size_t UnpackedSize = 13;
constexpr size_t Notice = 17;
}  // namespace HeaderOffset

constexpr size_t NoticeSize = HeaderSize - HeaderOffset::Notice;  // 398 characters and a zero

struct FileHeader {
  uint8_t Bytes[HeaderSize];
};

struct HeaderFields {
  uint32_t Nonce;
  bool Packed;  // any non-zero byte counts as packed
  uint32_t UnpackedSize;
};

// True exactly when length > 416, the magic matches and the version is 1; nothing else is read.
bool IsContainer(const uint8_t* data, uint64_t length);

// The fields of a recognised container. The payload is data + HeaderSize to the end.
HeaderFields ReadHeader(const uint8_t* data);

// Writes all 416 bytes: magic, version 1, the nonce, Packed 1, the length and the notice.
void BuildHeader(FileHeader& header, uint32_t nonce, uint32_t unpacked_size);

}  // namespace kelvaro
