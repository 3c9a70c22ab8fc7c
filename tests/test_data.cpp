/*
 * Builds byte strings that depend on nothing but their arguments. The random ones draw straight
 * from std::mt19937, whose sequence the standard fixes, and not through a library distribution,
 * whose results may differ between implementations.
 */
#include "test_data.h"

#include <random>

namespace kelvaro::test {
namespace {

std::string Words(size_t n, uint32_t seed, bool noise_every_third_mib) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "kelvaro ", "stream ", "\n"};
  while (s.size() < n) {
    if (noise_every_third_mib && (s.size() >> 20) % 3 == 2) {
      s += static_cast<char>(rng());
      continue;
    }
    // The word is drawn before the number; drawing both in one expression could leave the order to
    // the compiler and change the bytes.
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
    // For k = 300 the square 90000 becomes 24464, stored as 90 5F 00 00.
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

}  // namespace kelvaro::test
