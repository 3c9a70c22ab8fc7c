// A container's payload decrypted: restored when packed (restore/restore.h), else XORed and
// written block by block. Encrypting is encryption/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/seal.h"
#include "concurrency/ordered_writer.h"
#include "concurrency/worker_pool.h"
#include "restore/restore.h"
#include "stream/status.h"
#include "stream/stream.h"

namespace kelvaro::restore {

class Decryption {
 public:
  explicit Decryption(concurrency::WorkerPool& pool) : pool_(pool), restore_(pool) {}
  Decryption(const Decryption&) = delete;
  Decryption& operator=(const Decryption&) = delete;

  // Takes the fixed buffers and the inflaters within room bytes for all of them (a memory limit
  // on the process): fewer pieces restored side by side where the room is short; false when even
  // the serial restore's do not fit, when memory is short, or the pool has a single thread.
  // Nothing is allocated after this. The bytes written never depend on the room.
  // Called once, before the first run, for the object's life (checked).
  bool Prepare(size_t room = SIZE_MAX);
  // The least room Prepare accepts.
  static size_t LeastRoom();

  // Reads the encrypted payload to its end (or to the end of the stream), and writes the
  // protected data to out: restored when packed (NotRestored unless the stream gives exactly
  // unpacked_size bytes with its check, as zlib's uncompress decides), else the decrypted bytes
  // as they are.
  PayloadStatus Decrypt(Source& payload, Sink& out, SealContext& seal, bool packed,
                        uint32_t unpacked_size);

 private:
  PayloadStatus CopyRaw(Source& payload, Sink& out, SealContext& seal);

  concurrency::WorkerPool& pool_;
  concurrency::OrderedWriter raw_writer_;  // its own buffers, for an unpacked payload
  StreamRestore restore_;
};

}  // namespace kelvaro::restore
