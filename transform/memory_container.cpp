/*
 * Runs the container functions over byte arrays: a MemorySource reads the caller's bytes and a
 * MemorySink collects the result. The sink's bytes move to the output vector whatever the status,
 * so a failed call also replaces what it held.
 */
#include "transform/memory_container.h"

#include "container/file_header.h"
#include "transform/container.h"

namespace kelvaro::transform {

PayloadStatus EncryptToMemory(encryption::Encryption& encryption, const uint8_t* data, size_t n,
                              const Key& key, uint32_t nonce, std::vector<uint8_t>* container) {
  SealContext seal;
  MemorySource source(data, n);
  MemorySink sink;
  const ContainerOutcome c = EncryptContainer(encryption, source, sink, key, nonce, seal);
  SealWipe(seal);
  // HeaderStale is set only after the header was written, so the sink holds the HeaderSize bytes
  // overwritten here.
  if (c.HeaderStale) std::copy(c.Header.Bytes, c.Header.Bytes + HeaderSize, sink.Bytes.begin());
  *container = std::move(sink.Bytes);
  return c.Status;
}

PayloadStatus DecryptFromMemory(restore::Decryption& decryption, const uint8_t* container, size_t n,
                                const Key& key, std::vector<uint8_t>* restored) {
  const HeaderFields header = ReadHeader(container);
  SealContext seal;
  // n must be at least HeaderSize, or the subtraction wraps round.
  MemorySource source(container + HeaderSize, n - HeaderSize);
  MemorySink sink;
  const PayloadStatus status = DecryptContainer(decryption, header, source, sink, key, seal);
  SealWipe(seal);
  *restored = std::move(sink.Bytes);
  return status;
}

}  // namespace kelvaro::transform
