// zlib's raw inflate against the restore's inflater (our decoder with zlib's hand-over) on the
// same stream in one run: the whole stream given in pieces of 2 MiB, into rooms of 2 MiB and
// 64 KiB, with and without the Adler-32 of the output; then ours as the serial restore drives it
// (each piece with the next as input ahead, each room ended at the first block boundary past
// 2 MiB or before a block that does not fit), so that zlib takes no block cut by a piece's or a
// room's end. The stream is a file's bytes (text such as headers, repeated up to the size asked)
// compressed by zlib at its default level.
//   kelvaro_inflate_bench FILE [MB] [ROUNDS]
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "zstream/adler32.h"
#include "zstream/inflater.h"

using namespace kelvaro;

namespace {

constexpr size_t PieceIn = size_t{2} << 20;
constexpr size_t Room = (size_t{2} << 20) + (64 << 10);

std::vector<uint8_t> Compress(const std::vector<uint8_t>& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    std::exit(1);
  std::vector<uint8_t> out(deflateBound(&z, data.size()));
  z.next_in = const_cast<uint8_t*>(data.data());
  z.next_out = out.data();
  size_t at_in = 0, at_out = 0;
  for (;;) {  // in steps, inside zlib's 32-bit counts
    const size_t n = std::min<size_t>(data.size() - at_in, 1u << 30);
    z.next_in = const_cast<uint8_t*>(data.data() + at_in);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out.data() + at_out;
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - at_out, 1u << 30));
    const uint8_t* before_in = z.next_in;
    const uint8_t* before_out = z.next_out;
    const int r = deflate(&z, at_in + n == data.size() ? Z_FINISH : Z_NO_FLUSH);
    at_in += static_cast<size_t>(z.next_in - before_in);
    at_out += static_cast<size_t>(z.next_out - before_out);
    if (r == Z_STREAM_END) break;
    if (r != Z_OK) std::exit(1);
  }
  deflateEnd(&z);
  out.resize(at_out);
  return out;
}

struct Timed {
  double Seconds;
  uint64_t Bytes;
  uint32_t Adler;
};

// The whole stream in pieces, each output buffer checksummed as the restore does; with reach,
// ours as the serial restore drives it.
template <typename Decoder>
Timed Run(Decoder& d, const std::vector<uint8_t>& stream, std::vector<uint8_t>& out, bool sum,
          bool reach = false) {
  const auto start = std::chrono::steady_clock::now();
  d.Start(nullptr, 0);
  uint64_t total = 0;
  uint32_t adler = Adler32Start;
  size_t wrote = 0;
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min(PieceIn, stream.size() - at);
    size_t used = 0;
    bool ended = false;
    for (;;) {
      RawInflater::Step s;
      if constexpr (std::is_same_v<Decoder, Inflater>) {
        InflateReach r;
        if (reach) {
          r.Ahead = std::min(PieceIn, stream.size() - at - n);
          const size_t fill = out.size() - (64 << 10);
          r.Fill = fill > wrote ? fill - wrote : 0;
        }
        s = d.Inflate(stream.data() + at + used, n - used, out.data() + wrote, out.size() - wrote,
                      UINT64_MAX, r);
      } else {
        s = d.Inflate(stream.data() + at + used, n - used, out.data() + wrote, out.size() - wrote);
      }
      used += s.Used;
      wrote += s.Wrote;
      if (s.End == RawInflater::Result::Failed) std::exit(3);
      if (s.End == RawInflater::Result::OutputFull || s.End == RawInflater::Result::StreamEnd) {
        if (sum) adler = Adler32Combine(adler, Adler32(Adler32Start, out.data(), wrote), wrote);
        total += wrote;
        wrote = 0;
      }
      if (s.End == RawInflater::Result::StreamEnd) {
        ended = true;
        break;
      }
      if (s.End == RawInflater::Result::InputUsed) break;
    }
    at += n;
    if (ended) break;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {seconds, total, adler};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const size_t mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 400;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::ifstream f(argv[1], std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)),
                                  std::istreambuf_iterator<char>());
  if (file.empty()) return 2;
  std::vector<uint8_t> data;
  data.reserve(mb << 20);
  while (data.size() < (mb << 20))
    data.insert(data.end(), file.begin(),
                file.begin() +
                    static_cast<std::ptrdiff_t>(std::min(file.size(), (mb << 20) - data.size())));
  const std::vector<uint8_t> stream = Compress(data);
  const uint32_t expected = Adler32(Adler32Start, data.data(), data.size());
  std::vector<uint8_t>().swap(data);
  std::printf("%zu MB of text, %zu MB of stream\n", mb, stream.size() >> 20);

  auto zlib = std::make_unique<RawInflater>();
  auto ours = std::make_unique<Inflater>();
  if (!zlib->Prepare() || !ours->Prepare()) return 1;
  std::vector<uint8_t> out(Room);
  // With the Adler-32 of every buffer, as the restore does, and the decoding alone; then the
  // decoding alone with ours reaching as the serial restore lets it.
  for (const int pass : {0, 1, 2}) {
    const bool sum = pass == 0, reach = pass == 2;
    std::vector<double> z_times, o_times;
    for (int r = 0; r < rounds; ++r) {  // interleaved, so a change of load falls on both
      const Timed z = Run(*zlib, stream, out, sum);
      const Timed o = Run(*ours, stream, out, sum, reach);
      if ((sum && (z.Adler != expected || o.Adler != expected)) || z.Bytes != o.Bytes) {
        std::printf("different output\n");
        return 1;
      }
      z_times.push_back(z.Seconds);
      o_times.push_back(o.Seconds);
    }
    std::sort(z_times.begin(), z_times.end());
    std::sort(o_times.begin(), o_times.end());
    const double zm = z_times[z_times.size() / 2], om = o_times[o_times.size() / 2];
    const double bytes = static_cast<double>(mb << 20);
    std::printf("%s\n", sum     ? "with the Adler-32 of the output:"
                        : reach ? "decoding alone, ours as the serial restore drives it:"
                                : "decoding alone:");
    std::printf("  zlib inflate: median %.3f s, %.0f MB/s (best %.3f s)\n", zm, bytes / zm / 1e6,
                z_times.front());
    std::printf("  ours:         median %.3f s, %.0f MB/s (best %.3f s)\n", om, bytes / om / 1e6,
                o_times.front());
    std::printf("  ratio: %.2f x zlib\n", zm / om);
  }
  return 0;
}
