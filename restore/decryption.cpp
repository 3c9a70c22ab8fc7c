#include "restore/decryption.h"

#include <algorithm>

#include "cipher/keystream.h"
#include "concurrency/task_group.h"
#include "container/limits.h"

namespace kelvaro::restore {
namespace {

constexpr size_t RawBlock = size_t{1} << 20;  // a raw payload: bytes per write
constexpr size_t RawBlocks = 4;

// A raw payload goes through its own writer and a packed one through the restore's, never both
// in one run, so each has the whole room.
constexpr size_t RawBytes = RawBlocks * RawBlock;

}  // namespace

bool Decryption::Prepare(size_t room) {
  if (pool_.Size() < 2) return false;
  return RawBytes <= room && raw_writer_.Prepare(RawBlocks, RawBlock) && restore_.Prepare(room);
}

size_t Decryption::LeastRoom() { return std::max(RawBytes, StreamRestore::MemoryFor(0)); }

PayloadStatus Decryption::Decrypt(Source& payload, Sink& out, SealContext& seal, bool packed,
                                  uint32_t unpacked_size) {
  if (packed) return restore_.Run(payload, out, &seal, unpacked_size);
  return CopyRaw(payload, out, seal);
}

PayloadStatus Decryption::CopyRaw(Source& payload, Sink& out, SealContext& seal) {
  // The decrypted bytes are the protected data: written as they come.
  KeystreamSource in(payload, &seal, PayloadLimit);
  concurrency::TaskGroup group(pool_);
  raw_writer_.Start(group, out);
  for (;;) {
    concurrency::WriteJob* block = raw_writer_.Acquire();
    if (block == nullptr) break;
    const int64_t n = in.Read(block->Data, block->Capacity);
    if (n < 0) {
      raw_writer_.Release(block);
      group.Fail(in.Failure());
      break;
    }
    block->Length = static_cast<size_t>(n);
    if (n > 0)
      raw_writer_.Enqueue(block);
    else
      raw_writer_.Release(block);
    if (static_cast<size_t>(n) < block->Capacity) break;
  }
  raw_writer_.Finish();
  group.Join();
  return group.Failure();
}

}  // namespace kelvaro::restore
