// Writes the fuzzers' seed inputs: the crafted containers (a good one and its defects), tagged
// console texts, round-trip inputs, zlib streams and written deflate streams, into
// <dir>/decrypt, <dir>/print, <dir>/roundtrip, <dir>/inflate, <dir>/deflate_check and
// <dir>/inflater.
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "container/file_header.h"
#include "deflate_writer.h"
#include "keys/derive_key.h"
#include "test_data.h"
#include "transform/memory_container.h"

using namespace kelvaro;

namespace {

void Save(const std::string& dir, const std::string& name, const std::string& bytes) {
  mkdir(dir.c_str(), 0755);
  if (FILE* f = std::fopen((dir + "/" + name).c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

std::string GoodContainer(const std::string& content) {
  const Key key = test::PasswordKey("pw");
  concurrency::WorkerPool pool(2);
  encryption::Encryption p(pool);
  std::vector<uint8_t> c;
  if (!p.Prepare() ||
      transform::EncryptToMemory(p, reinterpret_cast<const uint8_t*>(content.data()),
                                 content.size(), key, 0x1234, &c) != PayloadStatus::Done)
    std::abort();
  return {c.begin(), c.end()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string root = argv[1];
  mkdir(root.c_str(), 0755);
  const std::string content = test::NumberedLines(6000);
  const std::string good = GoodContainer(content);
  auto with = [&](size_t at, char v) {
    std::string c = good;
    c[at] = v;
    return c;
  };
  auto size = [&](uint32_t s) {
    std::string c = good;
    for (int k = 0; k < 4; ++k) c[HeaderOffset::UnpackedSize + k] = static_cast<char>(s >> (8 * k));
    return c;
  };
  const std::vector<std::pair<std::string, std::string>> containers = {
      {"good", good},
      {"cut_by_one", good.substr(0, good.size() - 1)},
      {"zlib_header_flipped", with(HeaderSize, static_cast<char>(good[HeaderSize] ^ 1))},
      {"middle_flipped", with(good.size() / 2, static_cast<char>(good[good.size() / 2] ^ 1))},
      {"adler_flipped", with(good.size() - 1, static_cast<char>(good.back() ^ 1))},
      {"size_too_small", size(static_cast<uint32_t>(content.size() - 1))},
      {"size_too_large", size(static_cast<uint32_t>(content.size() + 1))},
      {"size_zero", size(0)},
      {"size_max", size(0xFFFFFFFF)},
      {"trailing_bytes", good + std::string(40, 'z')},
      {"raw_payload", with(HeaderOffset::Packed, 0)},
      {"packed_255", with(HeaderOffset::Packed, static_cast<char>(0xFF))},
      {"one_byte_payload", good.substr(0, HeaderSize + 1)},
  };
  for (const auto& [name, c] : containers) {
    Save(root + "/decrypt", name, std::string("\x02pw", 3) + c);
    Save(root + "/decrypt", name + "_wrong_password", std::string("\x02px", 3) + c);
  }
  const char* texts[] = {"\n\x17\x0bKelvaro v1.0.1 build 4 (Jan  4 2000)\n",
                         "\x17\x0c\x17\x0e"
                         "abc",
                         "\x17\x17\x0c"
                         "abc",
                         "abc\x17",
                         "\x17\x0c",
                         "\x17\x03 was packed - %s\n",
                         "a\x1b]0;x\x07"};
  int k = 0;
  for (const char* t : texts) Save(root + "/print", "text" + std::to_string(k++), t);
  Save(root + "/roundtrip", "empty", std::string("\x00\x00\x00\x00\x00", 5));
  Save(root + "/roundtrip", "text", std::string("\x02\x01\x02\x03\x04pw", 7) + content);
  // The inflater's seeds: zlib streams of text, of noise and with a full flush in the middle,
  // behind the expected-length adjustment and chunking bytes. (The committed corpus adds dynamic
  // blocks with complete, incomplete and over-subscribed codes.)
  const std::string noise = test::RandomBytes(3000, 1);
  int n = 0;
  for (const std::string& data : {content, noise, std::string(), content + noise}) {
    uLongf len = compressBound(data.size());
    std::string z(len, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(data.data()),
              data.size(), 1 + n * 2);
    z.resize(len);
    Save(root + "/inflate", "zlib" + std::to_string(n), std::string("\x01\x07", 2) + z);
    // The piece check's: the raw stream inside, and the data for zlib to compress (level 6), as
    // it is and with one bit flipped.
    if (z.size() > 6)
      Save(root + "/deflate_check", "raw" + std::to_string(n), '\x00' + z.substr(2, z.size() - 6));
    Save(root + "/deflate_check", "data" + std::to_string(n), '\x19' + data);
    Save(root + "/deflate_check", "flipped" + std::to_string(n), '\x1B' + data);
    ++n;
  }
  // The restore's inflater's: every written stream, after no history and after a long one, given
  // whole and in pieces, into all the room and into small rooms.
  n = 0;
  for (const test::NamedStream& s : test::ShapedStreams()) {
    const std::string stream(s.Stream.begin(), s.Stream.end());
    for (const char* head : {"\x00\x00", "\x03\x00", "\x0C\x05", "\x13\x40"})
      Save(root + "/inflater", "shape" + std::to_string(n++), std::string(head, 2) + stream);
  }
  Save(root + "/inflater", "text", "\x20\x06" + content.substr(0, 20000));
  Save(root + "/inflater", "text_flipped", "\x60\x06" + content.substr(0, 20000));
  return 0;
}
