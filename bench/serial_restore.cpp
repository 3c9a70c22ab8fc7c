// The serial restore that the restore's cost is held to: the container's payload XORed with the
// keystream and inflated by zlib in one pass, written to a file, the length checked.
//   kelvaro_serial_restore IN.enc OUT PASSWORD
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "cipher/seal.h"
#include "container/file_header.h"
#include "tests/test_data.h"

int main(int argc, char** argv) {
  if (argc != 4 || std::strlen(argv[3]) > 64) return 2;
  std::FILE* in = std::fopen(argv[1], "rb");
  std::FILE* out = std::fopen(argv[2], "wb");
  if (in == nullptr || out == nullptr) return 1;
  uint8_t head[kelvaro::HeaderSize];
  if (std::fread(head, 1, sizeof head, in) != sizeof head) return 1;
  const kelvaro::HeaderFields fields = kelvaro::ReadHeader(head);
  const kelvaro::Key key = kelvaro::test::PasswordKey(argv[3]);
  kelvaro::SealContext seal;
  kelvaro::SealInit(seal, key.Word, fields.Nonce);

  z_stream z{};
  if (inflateInit(&z) != Z_OK) return 1;
  // Left uninitialised, as a serial restore would leave them: zeroing would touch every page of
  // both before the first byte is read, a cost that is the benchmark's, not the restore's.
  constexpr size_t InputBytes = size_t{1} << 20, OutputBytes = size_t{4} << 20;
  const std::unique_ptr<uint8_t[]> input(new uint8_t[InputBytes]);
  const std::unique_ptr<uint8_t[]> output(new uint8_t[OutputBytes]);
  uint32_t offset = 0;
  uint64_t total = 0;
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    const size_t n = std::fread(input.get(), 1, InputBytes, in);
    if (n == 0) return 1;  // cut short
    kelvaro::SealXor(seal, input.get(), static_cast<uint32_t>(n), offset);
    offset += static_cast<uint32_t>(n);
    z.next_in = input.get();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = output.get();
      z.avail_out = static_cast<uInt>(OutputBytes);
      r = inflate(&z, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return 1;
      const size_t wrote = OutputBytes - z.avail_out;
      total += wrote;
      if (std::fwrite(output.get(), 1, wrote, out) != wrote) return 1;
    } while (r != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
  }
  inflateEnd(&z);
  return total == fields.UnpackedSize && std::fclose(out) == 0 ? 0 : 1;
}
