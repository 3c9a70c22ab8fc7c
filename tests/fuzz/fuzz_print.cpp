// Console::Print's tag splitting on any text: what reaches a non-terminal output is the text with
// every tag run and its attribute byte taken out and control bytes shown as '?'. The expected text
// comes from a plain reading of the tag rule, written separately here.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "console/console.h"

using namespace kelvaro;

namespace {

std::string Expected(const std::string& text) {
  std::string out;
  for (size_t k = 0; k < text.size();) {
    if (text[k] == TagByte) {
      while (k < text.size() && text[k] == TagByte) ++k;
      if (k < text.size()) ++k;  // the attribute byte
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[k++]);
    out += ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  return out;
}

Console& Output() {
  // Standard output becomes an in-memory file, so the console writes plain text there.
  static const bool redirected = [] {
    const int fd = memfd_create("print", 0);
    return fd >= 0 && dup2(fd, 1) == 1;
  }();
  if (!redirected) std::abort();
  static Console console("fuzz");
  return console;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Console& console = Output();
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
