/*
 * Builds zlib streams whose blocks, flush marks and references fall in chosen places, and returns
 * each as a Shape: the compressed bytes with the length of the data they stand for. Most builders
 * drive one Writer, which collects deflate's output across flushes and changes of level. The
 * others join raw blocks by hand between a two-byte header and a big-endian Adler-32. Two helpers
 * read streams back with zlib, one to locate the block starts and one to check the decoded length.
 * Failures in zlib or libdeflate while building throw.
 */
#include "stream_shapes.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace kelvaro::test {
namespace {

// One deflate stream written in steps, each ending in a flush of its own.
class Writer {
 public:
  // Window bits of 15, not -15, make zlib write the header and the Adler-32 trailer itself, so
  // Finish returns a whole zlib stream.
  Writer(int level, int strategy) {
    if (deflateInit2(&z_, level, Z_DEFLATED, 15, 8, strategy) != Z_OK)
      throw std::runtime_error("deflateInit2");
  }
  ~Writer() { deflateEnd(&z_); }
  void Params(int level, int strategy = Z_DEFAULT_STRATEGY) {
    // deflateParams may flush pending input on its own, and that output would bypass the
    // collection in Run. Ending the block first gets everything taken so far out under the old
    // settings.
    Run(nullptr, 0, Z_BLOCK);
    if (deflateParams(&z_, level, strategy) != Z_OK) throw std::runtime_error("deflateParams");
  }
  void Run(const void* data, size_t n, int flush) {
    z_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z_.avail_in = static_cast<uInt>(n);
    do {
      uint8_t chunk[1 << 16];
      z_.next_out = chunk;
      z_.avail_out = sizeof chunk;
      const int r = deflate(&z_, flush);
      // Z_BUF_ERROR is let through: it only means there was nothing left to do, as when the last
      // output exactly filled the chunk or a Z_BLOCK follows another with no input between.
      if (r == Z_STREAM_ERROR) throw std::runtime_error("deflate");
      out_.insert(out_.end(), chunk, chunk + (sizeof chunk - z_.avail_out));
    } while (z_.avail_out == 0 || z_.avail_in > 0);
    size_ += n;
  }
  Shape Finish() {
    Run(nullptr, 0, Z_FINISH);
    return {out_, size_};
  }

 private:
  z_stream z_{};
  Bytes out_;
  uint64_t size_ = 0;
};

}  // namespace

Shape SyncFlushed(const std::string& data, size_t every) {
  Writer w(6, Z_DEFAULT_STRATEGY);
  for (size_t at = 0; at < data.size(); at += every)
    w.Run(data.data() + at, std::min(every, data.size() - at), Z_SYNC_FLUSH);
  return w.Finish();
}

Shape PrimedBlocks(const std::string& data, size_t block) {
  Bytes s = {0x78, 0x9C};
  // The test for at == 0 gives empty data one pass, so the stream still gets its final block.
  for (size_t at = 0; at == 0 || at < data.size(); at += block) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2");
    // Each block has a fresh compressor, so the 32 KiB before it are handed over as a dictionary
    // for matches to reach back into. With blocks of 64 KiB, the second is primed with bytes 32768
    // to 65535.
    const size_t primed = std::min<size_t>(at, 32768);
    if (primed > 0 &&
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(data.data() + at - primed),
                             static_cast<uInt>(primed)) != Z_OK)
      throw std::runtime_error("deflateSetDictionary");
    const size_t n = std::min(block, data.size() - at);
    const bool last = at + n >= data.size();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    z.avail_in = static_cast<uInt>(n);
    Bytes out(deflateBound(&z, n) + 16);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // Only the last piece carries the final bit. The others end in a sync flush, which pads to a
    // whole byte, so the pieces can be joined by appending.
    if (deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH) == Z_STREAM_ERROR || z.avail_in != 0)
      throw std::runtime_error("deflate");
    s.insert(s.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(z.total_out));
    deflateEnd(&z);
  }
  const uLong adler =
      adler32(1, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<uint8_t>(adler >> shift));
  return {s, data.size()};
}

Shape TinyPieces(size_t count) {
  Writer w(6, Z_DEFAULT_STRATEGY);
  for (size_t k = 0; k < count; ++k) {
    char piece[16];
    // The multiplier scatters the numbers: k = 0 gives "p0;" and k = 1 gives "p35761;". The
    // remainder has at most five digits, so a piece is at most 7 characters and fits.
    const int n = std::snprintf(piece, sizeof piece, "p%zu;", k * 2654435761u % 100000);
    // A full flush also drops the history, so no piece refers to an earlier one.
    w.Run(piece, static_cast<size_t>(n), Z_FULL_FLUSH);
  }
  return w.Finish();
}

Shape EmptyStoredBlocks(size_t count) {
  Bytes s = {0x78, 0x9C};
  for (size_t k = 0; k < count; ++k) s.insert(s.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
  // The final block: fixed codes, the end-of-block code alone; then the Adler-32 of nothing.
  s.insert(s.end(), {0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  return {s, 0};
}

// piece_bytes must be at least 200, since each later piece begins with the last 200 bytes of the
// one before. Those lie 207 bytes back, because the 7 stored bytes come between.
Shape FailingAtTheirEnd(size_t count, size_t piece_bytes) {
  Writer w(6, Z_DEFAULT_STRATEGY);
  std::string before;
  for (size_t k = 0; k < count; ++k) {
    std::string text = ZipfWords(piece_bytes, static_cast<uint32_t>(1000 + k));
    // The start repeats the end of the piece before: a reference across the mark.
    if (!before.empty()) text.replace(0, 200, before.substr(before.size() - 200));
    w.Run(text.data(), text.size(), Z_NO_FLUSH);
    w.Params(0);
    // At level 0 these bytes go into the stream verbatim, so the block's data ends in 00 00 FF FF,
    // the same four bytes that end a sync flush.
    const uint8_t stored[] = {'e', 'n', 'd', 0x00, 0x00, 0xFF, 0xFF};
    w.Run(stored, sizeof stored, Z_NO_FLUSH);
    w.Params(6);
    w.Run(nullptr, 0, Z_SYNC_FLUSH);
    before = text;
  }
  return w.Finish();
}

Shape TinyFixedBlocks(const std::string& data, size_t every) {
  Writer w(6, Z_FIXED);
  for (size_t at = 0; at < data.size(); at += every)
    w.Run(data.data() + at, std::min(every, data.size() - at), Z_BLOCK);
  return w.Finish();
}

Shape FixedThenStored(const std::string& text, size_t text_every, size_t stored_every) {
  Writer w(6, Z_FIXED);
  uint32_t seed = 1;
  for (size_t at = 0; at < text.size(); at += text_every) {
    w.Run(text.data() + at, std::min(text_every, text.size() - at), Z_BLOCK);
    w.Params(0);
    // A new seed each round keeps the noise from being the same bytes again.
    const std::string noise = RandomBytes(stored_every, seed++);
    w.Run(noise.data(), noise.size(), Z_BLOCK);
    // The strategy has to be named here, as Params would otherwise go back to the default one.
    w.Params(6, Z_FIXED);
  }
  return w.Finish();
}

Shape OneStream(const std::string& data, int level, int strategy) {
  Writer w(level, strategy);
  w.Run(data.data(), data.size(), Z_NO_FLUSH);
  return w.Finish();
}

Shape Libdeflate(const std::string& data, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  if (c == nullptr) throw std::runtime_error("libdeflate_alloc_compressor");
  Bytes s(libdeflate_zlib_compress_bound(c, data.size()));
  s.resize(libdeflate_zlib_compress(c, data.data(), data.size(), s.data(), s.size()));
  libdeflate_free_compressor(c);
  // libdeflate returns 0 when it fails, which leaves s empty; the compressor is already freed by
  // then.
  if (s.empty()) throw std::runtime_error("libdeflate_zlib_compress");
  return {s, data.size()};
}

Shape ReachingBeforeTheStart(const std::string& data, size_t lead) {
  // An empty block of fixed codes is 10 bits: non-final, type 01, the end-of-block code 0000000.
  // Four of them fill 5 bytes; a stored block of 1 to 5 bytes after them ends on lead exactly.
  const size_t stored = lead % 5 == 0 ? 5 : lead % 5;
  if (lead < 5 + stored + 5) throw std::runtime_error("lead too short");
  const size_t fours = (lead - stored - 5) / 5;
  Bytes s = {0x78, 0x9C};
  for (size_t k = 0; k < fours; ++k) s.insert(s.end(), {0x02, 0x08, 0x20, 0x80, 0x00});
  // The stored block's header fills a byte on its own: non-final, type 00, padding.
  s.insert(s.end(),
           {0x00, static_cast<uint8_t>(stored), 0x00, static_cast<uint8_t>(~stored), 0xFF});
  std::string out(stored, 's');
  s.insert(s.end(), out.begin(), out.end());
  // The dictionary is the data's own first 32 KiB, so the opening bytes match far back, while only
  // the 1 to 5 stored bytes precede them in the output.
  const Bytes raw = RawDeflate(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 6,
                               Z_DEFAULT_STRATEGY, std::string_view(data).substr(0, 32768));
  s.insert(s.end(), raw.begin(), raw.end());
  out += data;
  const uLong adler =
      adler32(1, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<uint8_t>(adler >> shift));
  return {s, out.size()};
}

// The raw stream is inflated first because the trailer and the Shape need the checksum and length
// of its content. A cut or damaged stream ends the loop without Z_STREAM_END and throws.
Shape Wrapped(const Bytes& raw) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  Bytes out;
  Bytes chunk(1 << 20);
  z.next_in = const_cast<uint8_t*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  int r;
  do {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    r = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), chunk.data(), z.next_out);
  } while (r == Z_OK);
  inflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("raw deflate refused");
  Bytes s = {0x78, 0x9C};
  s.insert(s.end(), raw.begin(), raw.end());
  const uLong adler = adler32(1, out.data(), static_cast<uInt>(out.size()));
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<uint8_t>(adler >> shift));
  return {s, out.size()};
}

// Returns bit offsets from the start of the zlib stream, header included, so the first block is at
// 16. With 10 bytes taken and 3 bits of the last unused, a boundary is at 80 - 3 = 77.
std::vector<uint64_t> BlockStarts(const Bytes& stream, size_t data_length) {
  std::vector<uint64_t> starts;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit");
  // The spare byte lets a stream that decodes to more than data_length show itself in total_out.
  Bytes out(data_length + 1);
  z.next_in = const_cast<uint8_t*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int r;
  while ((r = inflate(&z, Z_BLOCK)) == Z_OK) {
    // data_type: bit 7 at a block boundary, bit 6 after the final block, the low bits those
    // of the last byte taken that lie after the boundary.
    const uint64_t at = uint64_t{z.total_in} * 8 - static_cast<unsigned>(z.data_type & 63);
    if ((z.data_type & 128) != 0 && (z.data_type & 64) == 0 &&
        (starts.empty() || starts.back() != at))
      starts.push_back(at);
  }
  const bool whole = r == Z_STREAM_END && z.total_out == data_length;
  inflateEnd(&z);
  if (!whole) throw std::runtime_error("not a zlib stream of that length");
  return starts;
}

// True only for exactly expected bytes: a longer result does not fit the buffer and a shorter one
// leaves n below expected. *out keeps its full size even on failure.
bool Uncompress(const Bytes& stream, uint64_t expected, Bytes* out) {
  out->assign(expected, 0);
  uLongf n = static_cast<uLongf>(expected);
  const int r = uncompress(out->data(), &n, stream.data(), stream.size());
  return r == Z_OK && n == expected;
}

}  // namespace kelvaro::test
