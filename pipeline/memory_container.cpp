/*
 * Runs the pipeline between memory streams. Encryption reserves the header's place at the front of
 * the sink and fills it in last; decryption reads the header first and runs on the bytes behind
 * it.
 */
#include "pipeline/memory_container.h"

#include "container/file_header.h"

namespace kelvaro::pipeline {

PayloadStatus EncryptToMemory(PayloadPipeline& pipeline, const uint8_t* data, size_t n,
                              const Key& key, uint32_t nonce, std::vector<uint8_t>* container) {
  SealContext seal;
  SealInit(seal, key.Word, nonce);
  MemorySource source(data, n);
  MemorySink sink;
  sink.Bytes.resize(HeaderSize);
  const EncryptOutcome outcome = pipeline.Encrypt(source, sink, seal);
  SealWipe(seal);
  FileHeader header;
  // The header waits for the run, since BytesRead is known only then. A failed run fills container
  // too, so only the status tells whether it is whole.
  BuildHeader(header, nonce, static_cast<uint32_t>(outcome.BytesRead));
  std::copy(header.Bytes, header.Bytes + HeaderSize, sink.Bytes.begin());
  *container = std::move(sink.Bytes);
  return outcome.Status;
}

PayloadStatus DecryptFromMemory(PayloadPipeline& pipeline, const uint8_t* container, size_t n,
                                const Key& key, std::vector<uint8_t>* restored) {
  const HeaderFields header = ReadHeader(container);
  SealContext seal;
  SealInit(seal, key.Word, header.Nonce);
  // n must be at least HeaderSize, or the unsigned difference wraps.
  MemorySource source(container + HeaderSize, n - HeaderSize);
  MemorySink sink;
  const PayloadStatus status =
      pipeline.Decrypt(source, sink, seal, header.Packed, header.UnpackedSize);
  SealWipe(seal);
  *restored = std::move(sink.Bytes);
  return status;
}

}  // namespace kelvaro::pipeline
