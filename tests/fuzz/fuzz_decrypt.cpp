// Decrypt path from container bytes and a password: never a crash, and success only when exactly
// UnpackedSize bytes came out (or, for a raw payload, the whole payload). Input: one byte giving
// the password length (mod 65), the password, then the container.
#include <cstdlib>
#include <string_view>
#include <vector>

#include "container/file_header.h"
#include "test_data.h"
#include "transform/memory_container.h"

using namespace kelvaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static concurrency::WorkerPool pool(2);
  static restore::Decryption p(pool);
  static const bool ready = p.Prepare();
  if (!ready) std::abort();
  if (size < 1) return 0;
  const size_t password_length = data[0] % PasswordCapacity;
  if (size < 1 + password_length) return 0;
  const std::string_view password(reinterpret_cast<const char*>(data + 1), password_length);
  const uint8_t* container = data + 1 + password_length;
  const size_t length = size - 1 - password_length;
  if (!IsContainer(container, length)) return 0;
  const HeaderFields header = ReadHeader(container);

  const Key key = test::PasswordKey(password);
  std::vector<uint8_t> restored;
  if (transform::DecryptFromMemory(p, container, length, key, &restored) == PayloadStatus::Done) {
    const size_t expected = header.Packed ? header.UnpackedSize : length - HeaderSize;
    if (restored.size() != expected) std::abort();
  }
  return 0;
}
