// The input file, read in pieces to its end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kelvaro::os {

struct InputFile {
  int Descriptor = -1;
  uint64_t Length = 0;  // as fstat reported it at the open; 0 for none (/proc, /sys)
  unsigned Mode = 0;    // permission bits, given to the output
  // Access and modification time, given to the output; the second also tells whether the content
  // changed while it was read.
  int64_t TimesNs[2] = {};
  unsigned Owner = 0, Group = 0;   // given to the output where the process may
  uint64_t Device = 0, Inode = 0;  // which file it is, to tell it from the output
  uint64_t Position = 0;           // where ReadInput goes on
  // A read found the end before Length: the file was cut while it was read. Set by the reads,
  // from several threads.
  mutable std::atomic<bool> EndedEarly{false};

  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
};

// Opens without blocking and accepts regular files only (a FIFO, directory or device is refused
// before anything is read); symbolic links are followed. False when it cannot be opened. Pages
// of the file that are dirty now are written back first, so that a later write through a shared
// mapping of them faults and moves the modification time, as any other write does.
bool OpenInput(const char* name, InputFile& file);

// Whether a file beside name (in its directory, as the output is) would land among the system's
// own files: the device file system at /dev (not one mounted inside it for files, such as
// /dev/shm), /proc or /sys. Nothing there is the user's to write.
bool BesideSystemFiles(const char* name);

// Under a memory limit: no reading ahead. The pages the kernel reads ahead count against the
// limit, and with several pieces read at once they are evicted before they are used and read
// again; the reads of whole pieces need none.
void ReadWithoutReadAhead(const InputFile& file);

// Reads up to n bytes, as many calls as it takes: fewer than n only at the end of the file.
// Returns the count, or -1 on a read error.
int64_t ReadInput(InputFile& file, uint8_t* buffer, size_t n);

// The same from offset, leaving the file's position alone: safe from several threads at once.
int64_t ReadInputAt(const InputFile& file, uint64_t offset, uint8_t* buffer, size_t n);

// Whether the file's content, read to its end, is still the one that was opened, so that what was
// read is one version of it: no read found its end before Length, and fstat gives the same length
// and modification time now. Its metadata may have changed (mode, links, access time, times put
// back as they were). A file that gave no length at the open (/proc and the like) is always read
// to whatever end it has.
bool InputUnchanged(const InputFile& file);

}  // namespace kelvaro::os
