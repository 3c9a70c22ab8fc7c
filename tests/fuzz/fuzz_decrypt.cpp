// Decrypt path from container bytes and a password: never a crash, and success only when exactly
// UnpackedSize bytes came out (or, for a raw payload, the whole payload). Input: one byte giving
// the password length (mod 65), the password, then the container.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/transform.h"

using namespace kelvaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t password_length = data[0] % PasswordCapacity;
  if (size < 1 + password_length) return 0;
  uint8_t password[PasswordCapacity] = {};
  std::memcpy(password, data + 1, password_length);
  std::vector<uint8_t> container(data + 1 + password_length, data + size);
  if (!IsContainer(container.data(), container.size())) return 0;
  const HeaderFields header = ReadHeader(container.data());
  // The fuzzer's memory limit, not the tool's: restored sizes above 64 MiB are not explored.
  if (header.Packed && header.UnpackedSize > (64u << 20)) return 0;

  Key key;
  KeyFromPassword(key, password);
  SealContext seal;
  WorkBuffer work;
  const uint8_t* restored = nullptr;
  size_t restored_length = 0;
  const TransformStatus status = DecryptContainer(container.data(), container.size(), key, seal,
                                                  work, &restored, &restored_length);
  if (status == TransformStatus::Done) {
    const size_t expected = header.Packed ? header.UnpackedSize : container.size() - HeaderSize;
    if (restored_length != expected || restored == nullptr) std::abort();
    volatile uint8_t sink = 0;
    for (size_t k = 0; k < restored_length; ++k) sink = sink ^ restored[k];  // readable throughout
  }
  std::free(work.Data);
  return 0;
}
