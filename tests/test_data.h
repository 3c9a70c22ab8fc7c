// The data the tests, fuzzers' seeds and benchmarks run on, made from a seed or a length alone:
// the same bytes for the same arguments on every machine and with every build, so that values
// recorded from them once (the pinned container digests) stay valid. Change none of these bytes.
// Beside them, the key from a password and the container around a payload, which the tests,
// benchmarks and fuzzers all need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keys/derive_key.h"

namespace kelvaro::test {

// Words and numbers up to 999 ("alpha 17beta 912\n..."), drawn from a generator seeded with
// seed: text that deflate packs about three to one.
std::string WordText(size_t n, uint32_t seed);
// WordText with every third MiB noise instead, so that a file's pieces compress unevenly.
std::string MixedText(size_t n, uint32_t seed);
// Numbered lines: "line 0 of some text\n", "line 1 of some text\n", ...
std::string NumberedLines(size_t n);
// Little-endian words k*k mod 65536: binary data with structure.
std::string Binary(size_t n);
// n bytes from a generator seeded with seed: incompressible.
std::string RandomBytes(size_t n, uint32_t seed);

std::vector<uint8_t> AsBytes(const std::string& s);
// The same bytes seen as characters, without a copy.
std::string_view AsView(const std::vector<uint8_t>& bytes);

// Short words from a vocabulary of 4000, drawn Zipf-like (a few words far more often than the
// rest), with a sentence end now and then: text much like prose, as other writers' streams hold.
std::string ZipfWords(size_t n, uint32_t seed);

// n bytes of one kind for deflate, drawn from a generator seeded with n + kind. Kind 0: noise
// (stored blocks); 1: two letters at a time (short matches); 2: noise with copies of 3 to 300
// earlier bytes from up to 32 KiB back (matches of every length).
std::vector<uint8_t> MatchData(size_t n, int kind);

// data as zlib's raw deflate (no zlib header) writes it at level with strategy, in one call;
// after a preset dictionary when one is given (a stream that refers to output it never sends).
std::vector<uint8_t> RawDeflate(const uint8_t* data, size_t n, int level, int strategy,
                                std::string_view dictionary = {});

// One part of a raw deflate stream written in steps: its data and the flush that ends it
// (Z_SYNC_FLUSH or Z_FULL_FLUSH; Z_FINISH ends the stream, and only the last part may).
struct DeflatePart {
  std::string_view Data;
  int Flush;
};
// parts as zlib's raw deflate writes them at level 6 with the default strategy, each ended by
// its flush; ends, when given, gets the stream's length after each part.
std::vector<uint8_t> RawDeflateParts(const std::vector<DeflatePart>& parts,
                                     std::vector<size_t>* ends = nullptr);

// The key the tool derives from a typed password: its bytes (up to 64, as the prompt keeps
// them), then zeros.
Key PasswordKey(std::string_view typed);

// A container as another implementation might write it, or as the tool never would: the header
// the library builds for nonce and unpacked_size, with the packed flag as given, then payload
// (the bytes after the header before encryption: a zlib stream, or raw data) encrypted under key.
std::string CraftContainer(const Key& key, uint32_t nonce, uint8_t packed, uint32_t unpacked_size,
                           std::string_view payload);
// The same under a typed password.
std::string CraftContainer(std::string_view typed_password, uint32_t nonce, uint8_t packed,
                           uint32_t unpacked_size, std::string_view payload);

}  // namespace kelvaro::test
