#include "app/transform.h"

#include <algorithm>
#include <cstdlib>

#include "app/payload.h"
#include "app/system.h"

namespace kelvaro {

TransformStatus EncryptBuffer(const uint8_t* data, uint64_t length, const Key& key, uint32_t nonce,
                              SealContext& seal, FileHeader& header, WorkBuffer& work) {
  if (length > FormatLimit) return TransformStatus::TooLarge;
  const size_t capacity = PackCapacity(length);
  // Compressed pieces land in slots across the buffer; only what they fill should cost memory.
  work.Data = AllocateBuffer(capacity, Fill::InPlaces);
  if (work.Data == nullptr) return TransformStatus::NoMemory;
  work.Length = Pack(data, length, work.Data, capacity);
  // With room for the worst case, packing fails only for want of memory.
  if (work.Length == 0) return TransformStatus::NoMemory;
  // Incompressible data just below 4 GiB packs to a little more, which no container can hold.
  if (work.Length > FormatLimit - HeaderSize) return TransformStatus::TooLarge;
  BuildHeader(header, nonce, static_cast<uint32_t>(length));
  SealInit(seal, key.Word, nonce);
  SealXor(seal, work.Data, static_cast<uint32_t>(work.Length), 0);
  return TransformStatus::Done;
}

TransformStatus DecryptContainer(uint8_t* container, uint64_t length, const Key& key,
                                 SealContext& seal, WorkBuffer& work, const uint8_t** restored,
                                 size_t* restored_length) {
  if (length > FormatLimit) return TransformStatus::TooLarge;
  const HeaderFields header = ReadHeader(container);
  uint8_t* payload = container + HeaderSize;
  const auto payload_length = static_cast<uint32_t>(length - HeaderSize);
  SealInit(seal, key.Word, header.Nonce);
  SealXor(seal, payload, payload_length, 0);
  if (!header.Packed) {
    *restored = payload;
    *restored_length = payload_length;
    return TransformStatus::Done;
  }
  work.Data = AllocateBuffer(header.UnpackedSize, Fill::Whole);
  if (work.Data == nullptr) return TransformStatus::NoMemory;
  work.Length = header.UnpackedSize;
  // Deflate expands at most 1032 to 1, so a header cannot make us touch more than the payload
  // could fill.
  TouchPages(work.Data, std::min<uint64_t>(header.UnpackedSize, uint64_t{payload_length} * 1032));
  switch (Unpack(payload, payload_length, work.Data, header.UnpackedSize)) {
    case UnpackResult::Restored:
      *restored = work.Data;
      *restored_length = header.UnpackedSize;
      return TransformStatus::Done;
    case UnpackResult::OutOfMemory:
      return TransformStatus::NoMemory;
    case UnpackResult::Damaged:
      break;
  }
  return TransformStatus::NotRestored;
}

}  // namespace kelvaro
