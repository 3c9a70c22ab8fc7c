// The data the tests, fuzzers' seeds and benchmarks run on, made from a seed or a length alone:
// the same bytes for the same arguments on every machine and with every build, so that values
// recorded from them once (the pinned container digests) stay valid. Change none of these bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace kelvaro::test
