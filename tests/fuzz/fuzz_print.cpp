// Console::Print's tag splitting on any text: what reaches a non-terminal output is the text with
// every tag run and its attribute byte taken out and control characters (C0, DEL, C1 raw or as
// UTF-8) shown as '?'. The expected text
// comes from a plain reading of the tag rule, written separately here.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "console/console.h"

using namespace kelvaro;

namespace {

// A well-formed UTF-8 character at s[k] (RFC 3629: no overlong forms, no surrogates, at most
// U+10FFFF): its length and code point, or 0.
size_t Character(const std::string& s, size_t k, uint32_t* cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[k + i]); };
  const unsigned char c = b(0);
  const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || k + n > s.size()) return 0;
  *cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    *cp = *cp << 6 | (b(i) & 0x3F);
  }
  static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (*cp < least[n] || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return n;
}

// Control characters become '?': C0 but line feed and tab, DEL, and C1 as a raw byte or as an
// encoded character. Each run between tags is its own write, so a character cannot span a tag.
std::string Filtered(const std::string& run) {
  std::string out;
  for (size_t k = 0; k < run.size();) {
    uint32_t cp = 0;
    const size_t n = Character(run, k, &cp);
    const unsigned char c = static_cast<unsigned char>(run[k]);
    if (n == 0) {
      out += c >= 0x80 && c < 0xA0 ? '?' : static_cast<char>(c);
      ++k;
      continue;
    }
    const bool control = (cp < 0x20 && cp != '\n' && cp != '\t') || (cp >= 0x7F && cp < 0xA0);
    out += control ? std::string("?") : run.substr(k, n);
    k += n;
  }
  return out;
}

std::string Expected(const std::string& text) {
  std::string out, run;
  for (size_t k = 0; k < text.size();) {
    if (text[k] == console::TagByte) {
      out += Filtered(run);
      run.clear();
      while (k < text.size() && text[k] == console::TagByte) ++k;
      if (k < text.size()) ++k;  // the attribute byte
      continue;
    }
    run += text[k++];
  }
  return out + Filtered(run);
}

console::Console& Output() {
  // Standard output becomes an in-memory file, so the console writes plain text there.
  static const bool redirected = [] {
    const int fd = memfd_create("print", 0);
    return fd >= 0 && dup2(fd, 1) == 1;
  }();
  if (!redirected) std::abort();
  static console::Console console("fuzz");
  return console;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  console::Console& console = Output();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string zero_ended = text.substr(0, text.find('\0'));
  if (ftruncate(1, 0) != 0 || lseek(1, 0, SEEK_SET) != 0) std::abort();
  console.Print(zero_ended.c_str());
  std::string got(zero_ended.size() + 1, '\0');
  const ssize_t n = pread(1, got.data(), got.size(), 0);
  got.resize(n < 0 ? 0 : static_cast<size_t>(n));
  if (got != Expected(zero_ended)) std::abort();
  return 0;
}
