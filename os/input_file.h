// The input file, read in pieces to its end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro::os {

struct InputFile {
  int Descriptor = -1;
  uint64_t Length = 0;      // as fstat reported it at the start; the read may find more or less
  unsigned Mode = 0;        // permission bits, given to the output
  int64_t TimesNs[2] = {};  // access and modification time, given to the output
  unsigned Owner = 0, Group = 0;   // given to the output where the process may
  uint64_t Device = 0, Inode = 0;  // which file it is, to tell it from the output

  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
};

// Opens without blocking and accepts regular files only (a FIFO, directory or device is refused
// before anything is read); symbolic links are followed. False when it cannot be opened.
bool OpenInput(const char* name, InputFile& file);

// Reads up to n bytes, as many calls as it takes: fewer than n only at the end of the file.
// Returns the count, or -1 on a read error.
int64_t ReadInput(InputFile& file, uint8_t* buffer, size_t n);

// The same from offset, leaving the file's position alone: safe from several threads at once.
int64_t ReadInputAt(const InputFile& file, uint64_t offset, uint8_t* buffer, size_t n);

}  // namespace kelvaro::os
