/*
 * Turns text vector files into named entries with their hex already parsed. ReadVectorFile goes
 * line by line: a line with a name opens an entry, and other lines add words to the entry opened
 * last. HexWords throws, through std::stoul, on a word that does not start as hex.
 */
#include "vectors.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvaro::test {

std::vector<uint32_t> HexWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<uint32_t> words;
  std::string w;
  while (in >> w) words.push_back(static_cast<uint32_t>(std::stoul(w, nullptr, 16)));
  return words;
}

std::vector<uint8_t> HexBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  if (text == "-") return bytes;
  for (size_t k = 0; k + 1 < text.size(); k += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(k, 2), nullptr, 16)));
  return bytes;
}

std::vector<VectorEntry> ReadVectorFile(const std::string& file_name) {
  std::ifstream in(std::string(KELVARO_TEST_DATA) + "/" + file_name);
  if (!in) throw std::runtime_error("cannot open vector file " + file_name);
  std::vector<VectorEntry> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto colon = line.find(':');
    // The colon must come before the first space. A bare "output:" passes too, because find then
    // returns npos, the largest value.
    if (colon != std::string::npos && line.find(' ') > colon) {
      VectorEntry e;
      e.name = line.substr(0, colon);
      e.value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
      // These two are kept as text only, since std::stoul would throw on words that are not hex.
      if (e.name != "message" && e.name != "password") e.words = HexWords(e.value);
      entries.push_back(std::move(e));
    } else if (!entries.empty()) {
      auto more = HexWords(line);  // continuation of a multi-line value
      entries.back().words.insert(entries.back().words.end(), more.begin(), more.end());
    }
  }
  return entries;
}

}  // namespace kelvaro::test
