// Writes the container another implementation would write: the whole input as one zlib stream
// (zlib's compress at its default level), encrypted under a password, for restore benchmarks.
//   kelvaro_one_stream IN OUT PASSWORD
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "cipher/seal.h"
#include "container/file_header.h"
#include "keys/derive_key.h"

int main(int argc, char** argv) {
  if (argc != 4 || std::strlen(argv[3]) > 64) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  uLongf n = compressBound(data.size());
  std::vector<uint8_t> stream(n);
  if (compress(stream.data(), &n, data.data(), data.size()) != Z_OK) return 1;
  uint8_t password[kelvaro::PasswordCapacity] = {};
  std::memcpy(password, argv[3], std::strlen(argv[3]));
  kelvaro::Key key;
  kelvaro::KeyFromPassword(key, password);
  kelvaro::SealContext seal;
  kelvaro::SealInit(seal, key.Word, 1);
  kelvaro::SealXor(seal, stream.data(), static_cast<uint32_t>(n), 0);
  kelvaro::FileHeader header;
  kelvaro::BuildHeader(header, 1, static_cast<uint32_t>(data.size()));
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.Bytes), kelvaro::HeaderSize);
  out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(n));
  return out ? 0 : 1;
}
