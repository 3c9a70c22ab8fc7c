// What a compressed piece costs beside its compression, over the 2 MiB pieces of the files given.
//   kelvaro_piece_bench check FILE...   one thread: libdeflate-6, our check, zlib's inflate with
//                                       block stops and a compare, libdeflate's decompressor and
//                                       a compare (no block positions), and the probe; rounds
//                                       interleaved, medians in MB/s of piece data
//   kelvaro_piece_bench probe FILE...   per file: pieces the probe stores, and what level 6 and
//                                       storing would write for them
//   kelvaro_piece_bench floor THREADS FILE [checked]   libdeflate-6 alone over the pieces on
//                                       THREADS threads, from memory: seconds, median of 3;
//                                       with checked, each piece also goes through our check
#include <libdeflate.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zstream/deflate_check.h"
#include "zstream/piece.h"

namespace {

using kelvaro::DeflateEnds;
using kelvaro::PieceBytes;

// Reads the monotonic clock, so only differences between two calls mean anything; 3 s and
// 500,000,000 ns come back as 3.5.
double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Borrows its input: data points into the vector given to Pieces, which must outlive the piece and
// keep its storage.
struct Piece {
  const uint8_t* data;
  size_t n;
  std::vector<uint8_t> stream;  // libdeflate level 6, raw
};

// Cuts the file at multiples of PieceBytes and compresses each cut on its own, so 5 MiB gives
// pieces of 2, 2 and 1 MiB. An empty file gives no pieces.
std::vector<Piece> Pieces(const std::vector<uint8_t>& file, libdeflate_compressor* c) {
  std::vector<Piece> pieces;
  for (size_t at = 0; at < file.size(); at += PieceBytes) {
    Piece p{file.data() + at, std::min(PieceBytes, file.size() - at), {}};
    // The slot size gives the compressor its room; the second resize then trims the vector to the
    // bytes it reports as written. Check later uses that size as the expected result.
    p.stream.resize(kelvaro::PieceSlotBytes());
    p.stream.resize(libdeflate_deflate_compress(c, p.data, p.n, p.stream.data(), p.stream.size()));
    pieces.push_back(std::move(p));
  }
  return pieces;
}

// zlib's raw inflate, stopping after every block to learn where the blocks lie, then a compare.
bool ZlibBlocksAndCompare(z_stream& z, const Piece& p, uint8_t* out, DeflateEnds* ends) {
  // Resetting reuses the state the caller set up, so no allocation enters the timing. It also
  // zeroes total_in and total_out, which the bit positions and the final length test below depend
  // on.
  inflateReset(&z);
  z.next_in = const_cast<uint8_t*>(p.stream.data());
  z.avail_in = static_cast<uInt>(p.stream.size());
  z.next_out = out;
  // One byte beyond the piece, so a stream that yields too much cannot end with total_out equal to
  // p.n. The caller's buffer must hold p.n + 1 bytes.
  z.avail_out = static_cast<uInt>(p.n + 1);
  uint64_t block_start = 0;
  for (;;) {
    const int r = inflate(&z, Z_BLOCK);
    if (r == Z_STREAM_END) break;
    if (r != Z_OK) return false;
    // Bit 128 means inflate stopped just after a block's end. Only then is the count of unused
    // bits sure to be below eight, which makes the mask with 7 below valid.
    if (z.data_type & 128) {
      // Bits consumed so far: the whole bytes taken, less the unused bits of the last one. With
      // total_in 100 and 3 bits unused, the block ended at bit 797.
      const uint64_t at = uint64_t{z.total_in} * 8 - static_cast<unsigned>(z.data_type & 7);
      // Bit 64 marks the last block. Its header begins where the previous block ended, or at bit 0
      // if the stream has a single block.
      if (z.data_type & 64) {
        ends->FinalHeaderBit = block_start;
        ends->EndBit = at;
      }
      block_start = at;
    }
  }
  return z.total_out == p.n && std::memcmp(out, p.data, p.n) == 0;
}

// Takes a copy because sorting reorders it. The vector must not be empty; five rounds select index
// 2, three select index 1.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Check(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> files;
  // Every file stays loaded for the whole run, since the pieces point into these vectors.
  for (int k = 0; k < argc; ++k) files.push_back(ReadFile(argv[k]));
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  kelvaro::PieceProbe probe;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  auto check = std::make_unique<kelvaro::DeflateCheck>();
  z_stream z{};
  // Negative window bits select raw deflate with a 32 KiB window, matching the streams Pieces
  // makes, which carry no zlib header or checksum.
  inflateInit2(&z, -15);
  std::vector<uint8_t> out(kelvaro::PieceSlotBytes());
  std::printf(
      "| file | MB | level 6 | our check | zlib blocks + compare | "
      "libdeflate + compare | probe | check / level 6 |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (int f = 0; f < argc; ++f) {
    const auto pieces = Pieces(files[f], c);
    const double mb = static_cast<double>(files[f].size()) / 1e6;
    constexpr int Candidates = 5;
    std::vector<double> seconds[Candidates];
    bool all_right = true;
    // Each round runs every candidate once, so a slow spell of the machine is spread over them
    // instead of distorting one.
    for (int round = 0; round < 5; ++round) {
      for (int which = 0; which < Candidates; ++which) {
        const double t0 = Now();
        for (const Piece& p : pieces) {
          DeflateEnds ends{};
          size_t got = 0;
          switch (which) {
            case 0:
              // Repeating the same compression must give the same size as in Pieces. The &= does
              // not short-circuit, so after a failure the remaining work is still done and timed.
              all_right &= libdeflate_deflate_compress(c, p.data, p.n, out.data(), out.size()) ==
                           p.stream.size();
              break;
            case 1:
              all_right &= check->Check(p.stream.data(), p.stream.size(), p.data, p.n, &ends);
              break;
            case 2:
              all_right &= ZlibBlocksAndCompare(z, p, out.data(), &ends);
              break;
            case 3:
              all_right &=
                  libdeflate_deflate_decompress(d, p.stream.data(), p.stream.size(), out.data(),
                                                p.n, &got) == LIBDEFLATE_SUCCESS &&
                  std::memcmp(out.data(), p.data, p.n) == 0;
              break;
            case 4:
              probe.Plan(p.data, p.n);
              break;
          }
        }
        seconds[which].push_back(Now() - t0);
      }
    }
    std::printf("| %s | %.0f |", argv[f], mb);
    for (int which = 0; which < Candidates; ++which)
      std::printf(" %.0f |", mb / Median(seconds[which]));
    // Time ratio of candidate 1 to candidate 0: 0.02 s against 0.4 s prints 5.0 %.
    std::printf(" %.1f %% |%s\n", 100 * Median(seconds[1]) / Median(seconds[0]),
                all_right ? "" : " (a candidate failed)");
  }
  inflateEnd(&z);
  libdeflate_free_decompressor(d);
  libdeflate_free_compressor(c);
  return 0;
}

// Compresses every piece at level 6, including those the probe would store, so that both outcomes
// can be compared for the same pieces.
int Probe(int argc, char** argv) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  kelvaro::PieceProbe prober;
  std::vector<uint8_t> out(kelvaro::PieceSlotBytes());
  std::printf(
      "| file | pieces | stored by the probe | their level-6 bytes | stored bytes | "
      "all pieces, level 6 | probe ms |\n|---|---:|---:|---:|---:|---:|---:|\n");
  for (int f = 0; f < argc; ++f) {
    const auto file = ReadFile(argv[f]);
    const auto pieces = Pieces(file, c);
    size_t flagged = 0, flagged_level6 = 0, flagged_stored = 0, level6 = 0;
    double probe = 0;
    for (const Piece& p : pieces) {
      level6 += p.stream.size();
      const double t0 = Now();
      // Only this call lies between the two clock readings; the time sums over all pieces of the
      // file, stored or not.
      const bool store = prober.Plan(p.data, p.n).Stored;
      probe += Now() - t0;
      if (!store) continue;
      ++flagged;
      flagged_level6 += p.stream.size();
      DeflateEnds ends{};
      flagged_stored += kelvaro::StorePiece(p.data, p.n, out.data(), &ends);
    }
    std::printf("| %s | %zu | %zu | %zu | %zu | %zu | %.2f |\n", argv[f], pieces.size(), flagged,
                flagged_level6, flagged_stored, level6, probe * 1e3);
  }
  libdeflate_free_compressor(c);
  return 0;
}

int Floor(int threads, const char* path, bool checked) {
  const auto file = ReadFile(path);
  // Rounds up so that a partial last piece counts: 5 MiB makes 3 pieces, an empty file none.
  const size_t count = (file.size() + PieceBytes - 1) / PieceBytes;
  std::vector<double> seconds;
  for (int round = 0; round < 3; ++round) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    // The clock starts before the threads do, so starting them and allocating their compressors
    // and buffers is part of the measured time.
    const double t0 = Now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      // A libdeflate compressor must not be used by two threads at once, so each worker makes its
      // own. The captures are references to this round's locals, which the join below keeps alive
      // long enough.
      workers.emplace_back([&] {
        libdeflate_compressor* c = libdeflate_alloc_compressor(6);
        auto check = checked ? std::make_unique<kelvaro::DeflateCheck>() : nullptr;
        std::vector<uint8_t> out(kelvaro::PieceSlotBytes());
        // The atomic increment hands each index to exactly one worker, and faster workers simply
        // take more. A worker leaves when it draws an index at or past count.
        for (size_t k; (k = next++) < count;) {
          const size_t at = k * PieceBytes, n = std::min(PieceBytes, file.size() - at);
          const size_t m =
              libdeflate_deflate_compress(c, file.data() + at, n, out.data(), out.size());
          DeflateEnds ends{};
          // A failure only sets the flag; the workers go on through the remaining pieces, and the
          // flag is read after the join.
          if (checked && !check->Check(out.data(), m, file.data() + at, n, &ends)) failed = true;
        }
        libdeflate_free_compressor(c);
      });
    }
    for (auto& w : workers) w.join();
    seconds.push_back(Now() - t0);
    if (failed) {
      std::fprintf(stderr, "a piece failed the check\n");
      return 1;
    }
  }
  std::printf("%.4f\n", Median(seconds));
  return 0;
}

}  // namespace

// Passes argv + 2 so that Check and Probe find their first file at index 0. A fifth argument other
// than "checked" falls through to the usage text and exit code 2.
int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "check") == 0) return Check(argc - 2, argv + 2);
  if (argc >= 3 && std::strcmp(argv[1], "probe") == 0) return Probe(argc - 2, argv + 2);
  if ((argc == 4 || (argc == 5 && std::strcmp(argv[4], "checked") == 0)) &&
      std::strcmp(argv[1], "floor") == 0)
    return Floor(std::atoi(argv[2]), argv[3], argc == 5);
  std::fprintf(stderr,
               "usage: kelvaro_piece_bench check|probe FILE... | floor THREADS FILE [checked]\n");
  return 2;
}
