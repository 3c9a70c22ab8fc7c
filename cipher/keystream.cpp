/*
 * XORs payload bytes with the keystream as they pass, offset_ being both the keystream position
 * and the count held to limit_. In the sink, Write goes through WriteOwned to WriteSealed, which
 * alone advances offset_ and calls inner_. The first failure is kept and refuses later reads and
 * writes.
 */
#include "cipher/keystream.h"

#include <algorithm>
#include <cstring>

namespace kelvaro {

int64_t KeystreamSource::Read(uint8_t* buffer, size_t n) {
  if (failure_ != PayloadStatus::Done) return -1;
  const int64_t r = inner_.Read(buffer, n);
  if (r < 0) {
    failure_ = PayloadStatus::ReadError;
    return -1;
  }
  const auto got = static_cast<uint64_t>(r);
  // Subtracting cannot wrap, as offset_ never passes limit_: at 90 of 100, 10 bytes pass and 11
  // fail.
  if (got > limit_ - offset_) {
    failure_ = PayloadStatus::TooLarge;
    return -1;
  }
  // The offset stays below 2^32 by the limit, as SealXor's 32-bit positions need.
  if (seal_ && got > 0)
    SealXor(*seal_, buffer, static_cast<uint32_t>(got), static_cast<uint32_t>(offset_));
  offset_ += got;
  return r;
}

bool KeystreamSink::Admit(size_t n) {
  if (failure_ != PayloadStatus::Done) return false;
  if (n > limit_ - offset_) {
    failure_ = PayloadStatus::TooLarge;
    return false;
  }
  return true;
}

bool KeystreamSink::WriteOwned(uint8_t* data, size_t n) {
  if (!Admit(n)) return false;
  if (n > 0) SealXor(seal_, data, static_cast<uint32_t>(n), static_cast<uint32_t>(offset_));
  // WriteSealed leaves reserved_ alone, so it moves here.
  reserved_ = offset_ + n;
  return WriteSealed(data, n);
}

bool KeystreamSink::Reserve(size_t n, uint64_t* at) {
  // Measured from reserved_, since earlier reservations may still be unwritten; a refusal leaves
  // failure_ unset.
  if (n > limit_ - reserved_) return false;
  *at = reserved_;
  reserved_ += n;
  return true;
}

bool KeystreamSink::WriteSealed(const uint8_t* data, size_t n) {
  if (!Admit(n)) return false;
  offset_ += n;
  if (!inner_.Write(data, n)) {
    failure_ = PayloadStatus::WriteError;
    return false;
  }
  return true;
}

bool KeystreamSink::Write(const uint8_t* data, size_t n) {
  // WriteOwned XORs in place and data is const, so 600 bytes go as copies of 256, 256 and 88.
  uint8_t copy[256];
  while (n > 0) {
    const size_t k = std::min(n, sizeof copy);
    std::memcpy(copy, data, k);
    if (!WriteOwned(copy, k)) return false;
    data += k;
    n -= k;
  }
  return true;
}

}  // namespace kelvaro
