#include "transform/container.h"

namespace kelvaro::transform {

ContainerOutcome EncryptContainer(encryption::Encryption& encryption, PieceSource& in, Sink& out,
                                  const Key& key, uint32_t nonce, SealContext& seal) {
  SealInit(seal, key.Word, nonce);
  // The header goes out first with the length the input is expected to have; the caller
  // corrects it if the read found the input longer or shorter.
  ContainerOutcome c{PayloadStatus::Done, 0, false, {}};
  const uint64_t expected = in.ExpectedLength();
  BuildHeader(c.Header, nonce, static_cast<uint32_t>(expected));
  if (!out.Write(c.Header.Bytes, HeaderSize)) {
    c.Status = PayloadStatus::WriteError;
    return c;
  }
  const encryption::EncryptOutcome outcome = encryption.Encrypt(in, out, seal);
  c.Status = outcome.Status;
  c.BytesRead = outcome.BytesRead;
  if (outcome.Status == PayloadStatus::Done && outcome.BytesRead != expected) {
    BuildHeader(c.Header, nonce, static_cast<uint32_t>(outcome.BytesRead));
    c.HeaderStale = true;
  }
  return c;
}

PayloadStatus DecryptContainer(restore::Decryption& decryption, const HeaderFields& header,
                               Source& payload, Sink& out, const Key& key, SealContext& seal) {
  SealInit(seal, key.Word, header.Nonce);
  return decryption.Decrypt(payload, out, seal, header.Packed, header.UnpackedSize);
}

}  // namespace kelvaro::transform
