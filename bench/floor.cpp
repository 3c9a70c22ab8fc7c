// The least a durable deflate-based encryptor at level 6 must spend, for comparison with Kelvaro:
// read the file, compress it (libdeflate level 6, in pieces on every processor as Kelvaro does),
// one pass over the stream, write the result and fsync it; and the reverse: read the stream, one
// pass, restore it, write and fsync. Prints the seconds of each step as one line of JSON.
//   kelvaro_floor pack IN OUT
//   kelvaro_floor unpack IN OUT ORIGINAL_SIZE
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/payload.h"

namespace {

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One pass over the bytes, as a cipher must make at the least.
void OnePass(uint8_t* p, size_t n) {
  for (size_t k = 0; k < n; ++k) p[k] ^= 0x5A;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const bool pack = std::strcmp(argv[1], "pack") == 0;
  const double t0 = Now();
  const int in = open(argv[2], O_RDONLY);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) return 1;
  const size_t length = static_cast<size_t>(st.st_size);
  auto* data = static_cast<uint8_t*>(std::malloc(length + 1));
  if (!data || !ReadAll(in, data, length)) return 1;
  close(in);
  const double t1 = Now();

  uint8_t* result = nullptr;
  size_t result_length = 0;
  double t2, t3;
  if (pack) {
    const size_t capacity = kelvaro::PackCapacity(length);
    result = static_cast<uint8_t*>(std::malloc(capacity));
    result_length = kelvaro::Pack(data, length, result, capacity);
    t2 = Now();
    OnePass(result, result_length);
    t3 = Now();
  } else {
    if (argc < 5) return 2;
    result_length = std::strtoull(argv[4], nullptr, 10);
    result = static_cast<uint8_t*>(std::malloc(result_length + 1));
    OnePass(data, length);
    t2 = Now();
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (libdeflate_zlib_decompress(d, data, length, result, result_length, nullptr) !=
        LIBDEFLATE_SUCCESS)
      return 1;
    libdeflate_free_decompressor(d);
    t3 = Now();
  }
  const int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || !WriteAll(out, result, result_length)) return 1;
  const double t4 = Now();
  if (fsync(out) != 0) return 1;
  const double t5 = Now();
  close(out);
  std::printf(
      "{\"read\": %.6f, \"%s\": %.6f, \"%s\": %.6f, \"write\": %.6f, \"fsync\": %.6f, "
      "\"total\": %.6f}\n",
      t1 - t0, pack ? "compress" : "pass", t2 - t1, pack ? "pass" : "restore", t3 - t2, t4 - t3,
      t5 - t4, t5 - t0);
  std::free(data);
  std::free(result);
  return 0;
}
