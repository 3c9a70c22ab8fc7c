// The least a durable deflate-based encryptor at level 6 must spend, for comparison with Kelvaro:
// read the file whole, compress and encrypt it in memory (Kelvaro's own pipeline, memory to
// memory), write the result and fsync it; and the reverse: read the container whole, the
// keystream, one libdeflate call, write and fsync. Prints the seconds of each step as JSON.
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
#include <vector>

#include "cipher/seal.h"
#include "container/file_header.h"
#include "keys/derive_key.h"
#include "os/processors.h"
#include "transform/memory_container.h"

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
    // Kelvaro's own compression and keystream, from memory to memory: the same work without the
    // file and the overlap.
    kelvaro::concurrency::WorkerPool pool(kelvaro::os::UsableProcessors() + 1);
    kelvaro::encryption::Encryption p(pool);
    if (!p.Prepare()) return 1;
    static std::vector<uint8_t> container;
    const kelvaro::Key key{{1, 2, 3, 4, 5}};
    kelvaro::transform::EncryptToMemory(p, data, length, key, 1, &container);
    result = container.data();
    result_length = container.size();
    t2 = Now();
    t3 = t2;
  } else {
    if (argc < 5) return 2;
    result_length = std::strtoull(argv[4], nullptr, 10);
    result = static_cast<uint8_t*>(std::malloc(result_length + 1));
    // The keystream over the payload, then one libdeflate call over the whole stream: the
    // fastest whole-buffer restore there is.
    if (length < kelvaro::HeaderSize) return 1;
    kelvaro::SealContext seal;
    const kelvaro::Key key{{1, 2, 3, 4, 5}};
    kelvaro::SealInit(seal, key.Word, 1);
    kelvaro::SealXor(seal, data + kelvaro::HeaderSize,
                     static_cast<uint32_t>(length - kelvaro::HeaderSize), 0);
    t2 = Now();
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (libdeflate_zlib_decompress(d, data + kelvaro::HeaderSize, length - kelvaro::HeaderSize,
                                   result, result_length, nullptr) != LIBDEFLATE_SUCCESS)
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
  if (!pack) std::free(result);
  return 0;
}
