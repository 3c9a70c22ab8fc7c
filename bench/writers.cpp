// Writes the container another program's zlib stream would make: the stream of one writer, as
// that writer makes it, XORed with the keystream behind a packed header, for the restore
// benchmark of other writers' streams (bench/writers.py).
//   kelvaro_writer WRITER DATA OUT.enc PASSWORD [STREAM_OUT]
// WRITER: zlib6 (compress), sync (level 6, Z_SYNC_FLUSH every 256 KiB of input), fixed
// (Z_FIXED), isal0 (ISA-L level 0, zlib wrapper; where the build found ISA-L), libdeflate12, or
// file:PATH (the zlib stream in PATH, as pigz -z wrote it). STREAM_OUT gets the bare stream.
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if KELVARO_BENCH_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include "tests/test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadAll(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// zlib at level 6 with a strategy, flushed with Z_SYNC_FLUSH after every `every` bytes of input
// (none when every is 0), as a streaming writer does: the dictionary is kept across the flush.
bool Zlib(const Bytes& data, int strategy, size_t every, Bytes* out) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15, 8, strategy) != Z_OK) return false;
  out->resize(deflateBound(&z, data.size()) + (every > 0 ? data.size() / every * 8 + 64 : 0));
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  size_t at = 0;
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    const size_t step = every > 0 ? every : data.size() - at;
    const size_t n = std::min(step, data.size() - at);
    z.next_in = const_cast<uint8_t*>(data.data() + at);
    z.avail_in = static_cast<uInt>(n);
    at += n;
    const int flush = at == data.size() ? Z_FINISH : Z_SYNC_FLUSH;
    r = deflate(&z, flush);
    if (r != Z_OK && r != Z_STREAM_END) return false;
    if (z.avail_in != 0) return false;  // the output was sized for all of it
  }
  out->resize(z.total_out);
  return deflateEnd(&z) == Z_OK;
}

bool Libdeflate(const Bytes& data, int level, Bytes* out) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  if (c == nullptr) return false;
  out->resize(libdeflate_zlib_compress_bound(c, data.size()));
  const size_t n = libdeflate_zlib_compress(c, data.data(), data.size(), out->data(), out->size());
  libdeflate_free_compressor(c);
  out->resize(n);
  return n > 0;
}

#if KELVARO_BENCH_ISAL
bool Isal0(const Bytes& data, Bytes* out) {
  isal_zstream s;
  isal_deflate_init(&s);
  s.level = 0;
  s.gzip_flag = IGZIP_ZLIB;
  s.end_of_stream = 1;
  s.flush = NO_FLUSH;
  out->resize(data.size() + data.size() / 8 + (1 << 20));
  s.next_in = const_cast<uint8_t*>(data.data());
  s.avail_in = static_cast<uint32_t>(data.size());
  s.next_out = out->data();
  s.avail_out = static_cast<uint32_t>(out->size());
  while (s.internal_state.state != ZSTATE_END) {
    if (isal_deflate(&s) != COMP_OK || s.avail_out == 0) return false;
  }
  out->resize(s.total_out);
  return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if ((argc != 5 && argc != 6) || std::strlen(argv[4]) > 64) return 2;
  const std::string writer = argv[1];
  const Bytes data = ReadAll(argv[2]);
  Bytes stream;
  bool ok = false;
  if (writer == "zlib6") {
    ok = Zlib(data, Z_DEFAULT_STRATEGY, 0, &stream);
  } else if (writer == "sync") {
    ok = Zlib(data, Z_DEFAULT_STRATEGY, size_t{256} << 10, &stream);
  } else if (writer == "fixed") {
    ok = Zlib(data, Z_FIXED, 0, &stream);
  } else if (writer == "libdeflate12") {
    ok = Libdeflate(data, 12, &stream);
#if KELVARO_BENCH_ISAL
  } else if (writer == "isal0") {
    ok = Isal0(data, &stream);
#endif
  } else if (writer.rfind("file:", 0) == 0) {
    stream = ReadAll(writer.c_str() + 5);
    ok = !stream.empty();
  } else {
    std::fprintf(stderr, "unknown writer %s\n", writer.c_str());
    return 2;
  }
  if (!ok) return 1;
  // The writer's own reading is the check that it wrote what it was given.
  Bytes back(data.size() + 1);
  uLongf back_length = back.size();
  if (uncompress(back.data(), &back_length, stream.data(), stream.size()) != Z_OK ||
      back_length != data.size() || std::memcmp(back.data(), data.data(), data.size()) != 0) {
    std::fprintf(stderr, "%s: the stream does not inflate to the data\n", writer.c_str());
    return 1;
  }
  if (argc == 6) {
    std::ofstream s(argv[5], std::ios::binary);
    s.write(reinterpret_cast<const char*>(stream.data()),
            static_cast<std::streamsize>(stream.size()));
    if (!s) return 1;
  }
  const std::string c = kelvaro::test::CraftContainer(
      argv[4], 11, 1, static_cast<uint32_t>(data.size()), kelvaro::test::AsView(stream));
  std::ofstream out(argv[3], std::ios::binary);
  out.write(c.data(), static_cast<std::streamsize>(c.size()));
  std::printf("%s %zu\n", writer.c_str(), stream.size());
  return out ? 0 : 1;
}
