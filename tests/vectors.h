// Reader for the published known-answer files in tests/data: lines "name: value", '#' comments,
// and an "output:" key whose hex words run over the lines that follow.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelvaro::test {

struct VectorEntry {
  std::string name;
  std::string value;            // the text after "name: "
  std::vector<uint32_t> words;  // value (and any continuation lines) read as hex words
};

std::vector<VectorEntry> ReadVectorFile(const std::string& file_name);
std::vector<uint32_t> HexWords(const std::string& text);
std::vector<uint8_t> HexBytes(const std::string& text);  // "-" is the empty sequence

}  // namespace kelvaro::test
