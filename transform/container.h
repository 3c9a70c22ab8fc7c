// A whole container over any source and sink, put together in this one place for the run, the
// memory container, the benchmarks and the fuzzers: the header, then the payload's flow.
#pragma once

#include <cstdint>

#include "cipher/seal.h"
#include "container/file_header.h"
#include "encryption/encryption.h"
#include "keys/key.h"
#include "restore/decryption.h"
#include "stream/status.h"
#include "stream/stream.h"

namespace kelvaro::transform {

struct ContainerOutcome {
  PayloadStatus Status;
  uint64_t BytesRead;  // the input's length as it was read to its end
  // Done with the input's end found elsewhere than at the length it was expected to have, which
  // the header written first gives: Header then has the length read, for the caller to write over
  // the container's first HeaderSize bytes.
  bool HeaderStale;
  FileHeader Header;
};

// Writes the container of in under key and nonce to out: the header with the length in is
// expected to have, then the encrypted payload. seal is the caller's storage for the keystream.
ContainerOutcome EncryptContainer(encryption::Encryption& encryption, PieceSource& in, Sink& out,
                                  const Key& key, uint32_t nonce, SealContext& seal);

// Writes the protected data of the container whose header is header, its payload (the bytes
// behind the header) read from payload, to out. seal is the caller's storage for the keystream.
PayloadStatus DecryptContainer(restore::Decryption& decryption, const HeaderFields& header,
                               Source& payload, Sink& out, const Key& key, SealContext& seal);

}  // namespace kelvaro::transform
