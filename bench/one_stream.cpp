// Writes the container another implementation would write: the whole input as one zlib stream
// (zlib's compress at its default level), encrypted under a password, for restore benchmarks.
//   kelvaro_one_stream IN OUT PASSWORD
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/test_data.h"

int main(int argc, char** argv) {
  if (argc != 4 || std::strlen(argv[3]) > 64) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uLongf n = compressBound(data.size());
  std::vector<uint8_t> stream(n);
  if (compress(stream.data(), &n, data.data(), data.size()) != Z_OK) return 1;
  stream.resize(n);
  const auto unpacked_size = static_cast<uint32_t>(data.size());
  std::vector<uint8_t>().swap(data);  // the input's memory back before the container's copy
  const std::string c =
      kelvaro::test::CraftContainer(argv[3], 1, 1, unpacked_size, kelvaro::test::AsView(stream));
  std::ofstream out(argv[2], std::ios::binary);
  out.write(c.data(), static_cast<std::streamsize>(c.size()));
  return out ? 0 : 1;
}
