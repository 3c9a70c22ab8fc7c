// Writes the restore's cost shapes as containers under a password, each at the size the
// benchmark measures: streams as other writers (or a hostile one) make them.
//   kelvaro_restore_shapes DIR PASSWORD
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/stream_shapes.h"
#include "tests/test_data.h"

namespace {

bool WriteContainer(const std::string& path, const char* typed, const kelvaro::test::Shape& s) {
  using namespace kelvaro::test;
  const std::string c =
      CraftContainer(typed, 7, 1, static_cast<uint32_t>(s.Size), AsView(s.Stream));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(c.data(), 1, c.size(), f) == c.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvaro::test;
  if (argc != 3 || std::strlen(argv[2]) > 64) return 2;
  const std::string dir = argv[1];
  const struct {
    const char* name;
    Shape shape;
  } shapes[] = {
      {"sync-1k", SyncFlushed(ZipfWords(60'000'000, 1), 1024)},
      {"tiny-pieces", TinyPieces(200'000)},
      {"empty-blocks", EmptyStoredBlocks(1'000'000)},
      {"failing-ends", FailingAtTheirEnd(16, 2'000'000)},
      {"fixed-blocks", TinyFixedBlocks(ZipfWords(32'000'000, 2), 64)},
      {"start-up", SyncFlushed(ZipfWords(1000, 3), 1000)},
      {"one-fixed", OneStream(ZipfWords(32'000'000, 4), 6, Z_FIXED)},
      {"one-huffman", OneStream(ZipfWords(32'000'000, 5), 6, Z_HUFFMAN_ONLY)},
  };
  for (const auto& s : shapes) {
    if (!WriteContainer(dir + "/" + s.name + ".enc", argv[2], s.shape)) return 1;
    std::printf("%s %zu\n", s.name, s.shape.Stream.size());
  }
  return 0;
}
