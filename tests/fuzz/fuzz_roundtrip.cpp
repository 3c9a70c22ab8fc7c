// Encrypt then decrypt gives the data back, for any data, password and nonce. Input: one byte
// giving the password length (mod 65), four nonce bytes, the password, then the data.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/transform.h"
#include "keys/byte_order.h"

using namespace kelvaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const size_t password_length = data[0] % PasswordCapacity;
  const uint32_t nonce = Load32Le(data + 1);
  if (size < 5 + password_length) return 0;
  uint8_t password[PasswordCapacity] = {};
  std::memcpy(password, data + 5, password_length);
  const uint8_t* plain = data + 5 + password_length;
  const size_t plain_length = size - 5 - password_length;

  Key key;
  KeyFromPassword(key, password);
  SealContext seal;
  FileHeader header;
  WorkBuffer packed;
  if (EncryptBuffer(plain, plain_length, key, nonce, seal, header, packed) != TransformStatus::Done)
    std::abort();
  std::vector<uint8_t> container(header.Bytes, header.Bytes + HeaderSize);
  container.insert(container.end(), packed.Data, packed.Data + packed.Length);
  std::free(packed.Data);
  if (!IsContainer(container.data(), container.size())) std::abort();

  WorkBuffer work;
  const uint8_t* restored = nullptr;
  size_t restored_length = 0;
  if (DecryptContainer(container.data(), container.size(), key, seal, work, &restored,
                       &restored_length) != TransformStatus::Done)
    std::abort();
  if (restored_length != plain_length || std::memcmp(restored, plain, plain_length) != 0)
    std::abort();
  std::free(work.Data);
  return 0;
}
