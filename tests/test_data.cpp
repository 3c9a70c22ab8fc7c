/*
 * Builds repeatable test inputs, seals payloads into containers and compresses data with zlib. The
 * generators draw from a seeded mt19937 or from a plain counter, so the same arguments give the
 * same bytes on each run. Containers go through the program's own key, header and seal functions,
 * with fields the caller can choose freely. A zlib call that does not succeed aborts the process,
 * so callers get no error to check.
 */
#include "test_data.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "cipher/seal.h"
#include "container/file_header.h"

namespace kelvaro::test {
namespace {

std::string Words(size_t n, uint32_t seed, bool noise_every_third_mib) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "kelvaro ", "stream ", "\n"};
  while (s.size() < n) {
    // The size so far picks the kind: from 2097152 bytes (2 MiB) the shift gives 2 and noise runs
    // to 3 MiB, where 3 % 3 is 0 and words return.
    if (noise_every_third_mib && (s.size() >> 20) % 3 == 2) {
      s += static_cast<char>(rng());
      continue;
    }
    s += words[rng() % 7];
    s += std::to_string(rng() % 1000);
  }
  s.resize(n);
  return s;
}

}  // namespace

std::string WordText(size_t n, uint32_t seed) { return Words(n, seed, false); }

std::string MixedText(size_t n, uint32_t seed) { return Words(n, seed, true); }

std::string NumberedLines(size_t n) {
  std::string s;
  for (size_t k = 0; s.size() < n; ++k) s += "line " + std::to_string(k) + " of some text\n";
  s.resize(n);
  return s;
}

std::string Binary(size_t n) {
  std::string s;
  for (size_t k = 0; s.size() < n; ++k) {
    // Only the low 16 bits of the square are kept, written low byte first: k = 300 gives 90000,
    // cut to 0x5F90, so the bytes are 90 5F 00 00.
    const uint32_t v = static_cast<uint32_t>(k * k) & 0x0000FFFF;
    for (int b = 0; b < 4; ++b) s += static_cast<char>(v >> (8 * b));
  }
  s.resize(n);
  return s;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::vector<uint8_t> AsBytes(const std::string& s) { return {s.begin(), s.end()}; }

// The view borrows the vector's memory, so it is valid only while the vector lives and is not
// reallocated.
std::string_view AsView(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string ZipfWords(size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> vocabulary;
  for (int k = 0; k < 4000; ++k) {
    std::string w;
    // n is drawn once, in the loop's initialiser, giving words of 2 to 9 letters; drawn in the
    // condition it would change at each step.
    for (int j = 0, n = 2 + static_cast<int>(rng() % 8); j < n; ++j)
      w += "etaoinshrdlucmfwypvbgkjqxz"[rng() % 26];
    vocabulary.push_back(w);
  }
  std::string s;
  s.reserve(length + 16);
  while (s.size() < length) {
    // Zipf-like: small indices far more often.
    const size_t k = static_cast<size_t>(vocabulary.size() * std::pow(rng() / 4294967296.0, 3));
    // The cube pulls indices down: a draw of one half gives 4000 / 8 = 500, so about half of the
    // words come from the first 500. The draw stays below 1, which keeps k inside the vocabulary.
    s += vocabulary[k];
    s += rng() % 12 == 0 ? ".\n" : " ";
  }
  s.resize(length);
  return s;
}

std::vector<uint8_t> MatchData(size_t n, int kind) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(static_cast<uint32_t>(n + kind));
  for (size_t k = 0; k < n;) {
    // Kind 2 starts with 16 random bytes so there is something to copy, then makes a copy three
    // times in four and a random byte otherwise.
    if (kind == 2 && k >= 16 && rng() % 4 != 0) {
      const size_t back = 1 + rng() % std::min<size_t>(k, 32768);
      // Copying byte by byte lets a run of 3 to 300 bytes overlap its source: with back = 1 it
      // repeats the last byte.
      for (size_t run = 3 + rng() % 298; run > 0 && k < n; --run, ++k) v[k] = v[k - back];
      continue;
    }
    // Kind 1 moves through the pattern every 7 bytes with a random step of 0 or 1: at k = 14 the
    // index is 2 or 3, so c or a.
    v[k] = kind == 1 ? static_cast<uint8_t>("abcab"[(k / 7 + rng() % 2) % 5])
                     : static_cast<uint8_t>(rng());
    ++k;
  }
  return v;
}

Key PasswordKey(std::string_view typed) {
  uint8_t buffer[PasswordCapacity] = {};
  // At most PasswordCapacity - 1 bytes are copied, so the zeroed buffer keeps a final zero and
  // longer passwords that agree up to there give the same key.
  std::memcpy(buffer, typed.data(), std::min<size_t>(typed.size(), PasswordCapacity - 1));
  Key key;
  KeyFromPassword(key, buffer);
  return key;
}

std::string CraftContainer(const Key& key, uint32_t nonce, uint8_t packed, uint32_t unpacked_size,
                           std::string_view payload) {
  FileHeader header;
  BuildHeader(header, nonce, unpacked_size);
  // Set after BuildHeader so that the caller's value stands. Neither it nor unpacked_size is
  // checked against the payload, which lets a test craft a header that contradicts its content.
  header.Bytes[HeaderOffset::Packed] = packed;
  std::string c(reinterpret_cast<const char*>(header.Bytes), HeaderSize);
  c.append(payload);
  SealContext seal;
  SealInit(seal, key.Word, nonce);
  // Only the payload is sealed, in place behind the header, which stays readable.
  SealXor(seal, reinterpret_cast<uint8_t*>(c.data()) + HeaderSize,
          static_cast<uint32_t>(payload.size()), 0);
  return c;
}

std::string CraftContainer(std::string_view typed_password, uint32_t nonce, uint8_t packed,
                           uint32_t unpacked_size, std::string_view payload) {
  return CraftContainer(PasswordKey(typed_password), nonce, packed, unpacked_size, payload);
}

std::vector<uint8_t> RawDeflate(const uint8_t* data, size_t n, int level, int strategy,
                                std::string_view dictionary) {
  // Negative window bits select raw deflate with a 32 KiB window, without zlib header or trailer.
  // Data compressed with a dictionary needs the same one to inflate.
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) std::abort();
  if (!dictionary.empty() &&
      deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                           static_cast<uInt>(dictionary.size())) != Z_OK)
    std::abort();
  // The single Z_FINISH call below must fit all its output here, or it would not return
  // Z_STREAM_END.
  std::vector<uint8_t> out(deflateBound(&z, n) + 16);
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::vector<uint8_t> RawDeflateParts(const std::vector<DeflatePart>& parts,
                                     std::vector<size_t>* ends) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  size_t total = 0;
  for (const DeflatePart& p : parts) total += p.Data.size();
  // Each flush adds an empty stored block at most.
  std::vector<uint8_t> out(deflateBound(&z, total) + 16 * (parts.size() + 1));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (ends != nullptr) ends->clear();
  // All parts share one deflate state, so a later part can refer back into an earlier one unless a
  // full flush lies between them.
  for (const DeflatePart& p : parts) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.Data.data()));
    z.avail_in = static_cast<uInt>(p.Data.size());
    const int r = deflate(&z, p.Flush);
    if (r != (p.Flush == Z_FINISH ? Z_STREAM_END : Z_OK) || z.avail_in != 0) std::abort();
    // total_out counts from the start of the stream, so these are cumulative offsets. After
    // Z_NO_FLUSH zlib may still hold output back, and the offset then lags behind the data given.
    if (ends != nullptr) ends->push_back(z.total_out);
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace kelvaro::test
