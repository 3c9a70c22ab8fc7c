// Encrypt then decrypt gives the data back, for any data, password and nonce. Input: one byte
// giving the password length (mod 65), four nonce bytes, the password, then the data.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "container/file_header.h"
#include "test_data.h"
#include "transform/memory_container.h"

using namespace kelvaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and reused for the rest; the pool comes first because both engines
  // are constructed on it, so it also outlives them at exit.
  static concurrency::WorkerPool pool(3);
  static encryption::Encryption encrypt(pool);
  static restore::Decryption decrypt(pool);
  static const bool ready = encrypt.Prepare() && decrypt.Prepare();
  if (!ready) std::abort();
  // The length byte and the four nonce bytes must exist before they are read below.
  if (size < 5) return 0;
  const size_t password_length = data[0] % PasswordCapacity;
  const uint32_t nonce = Load32Le(data + 1);
  // Keeps the subtraction for plain_length from wrapping: with a password length of 2, 7 bytes
  // pass and leave empty data, 6 are skipped.
  if (size < 5 + password_length) return 0;
  const std::string_view password(reinterpret_cast<const char*>(data + 5), password_length);
  const uint8_t* plain = data + 5 + password_length;
  const size_t plain_length = size - 5 - password_length;

  const Key key = test::PasswordKey(password);
  std::vector<uint8_t> container, restored;
  if (transform::EncryptToMemory(encrypt, plain, plain_length, key, nonce, &container) !=
      PayloadStatus::Done)
    std::abort();
  if (!IsContainer(container.data(), container.size())) std::abort();
  if (transform::DecryptFromMemory(decrypt, container.data(), container.size(), key, &restored) !=
      PayloadStatus::Done)
    std::abort();
  // Equal sizes come first so memcmp stays inside restored; empty data skips it, since an empty
  // vector's data() may be null.
  if (restored.size() != plain_length ||
      (plain_length > 0 && std::memcmp(restored.data(), plain, plain_length) != 0))
    std::abort();
  return 0;
}
