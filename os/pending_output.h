// The output while it is being written. Where the file system allows it the pending file has no
// name at all (O_TMPFILE) until it is complete, so that a failure, a signal or a power cut leaves
// nothing behind; it then takes the output name in one step where there is no output yet, or a
// ".kelvaro-XXXXXX" name for the moment of the rename over an existing one. Elsewhere it is such
// a file with mode 0600 from the start, removed on every failure and by the signal clean-up.
// Either way it replaces the output name only when complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/zero_blocks.h"
#include "os/input_file.h"

namespace kelvaro::os {

struct PendingOutput {
  std::string Name;       // the output name
  std::string Directory;  // the output's directory
  std::string Temporary;  // the temporary name, while the file has one
  int Descriptor = -1;
  bool Unnamed = false;  // created with O_TMPFILE
  uint64_t Written = 0;
  bool HoleAtEnd = false;  // the last bytes written were a hole: the file is shorter than Written
  // Under a memory limit: bytes the disk may still be writing behind the last write (0 for no
  // bound). The pages on their way to disk count against the limit and cannot be reclaimed.
  uint64_t WriteBehind = 0;
  uint64_t Waited = 0;  // written out up to here

  PendingOutput() = default;
  ~PendingOutput();  // discards whatever was not committed
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
};

// False when the output cannot be made: the name is empty, an existing directory, longer than
// the directory allows, or an existing file in a sticky directory that neither we nor the
// directory's owner own (it could not be replaced); or the file cannot be created.
bool CreatePending(const std::string& output_name, PendingOutput& out);

// Appends all n bytes, however many calls that takes, and hands them to the disk at once, so the
// disk writes while the next bytes are made and the final fsync has little left to wait for.
// Aligned blocks of 32 KiB of zeros are skipped, left as holes, which read as zeros; those known
// marks as zeros (for a write at the file's present end) are not read.
// (Direct I/O was measured here and was slower than the page cache.) With a WriteBehind, waits
// until the disk has what lies further back.
bool WritePending(PendingOutput& out, const uint8_t* data, size_t n,
                  const ZeroBlocks* known = nullptr);
// Writes n bytes at offset, inside what was written already.
bool RewritePending(PendingOutput& out, uint64_t offset, const uint8_t* data, size_t n);

// True when output_name resolves (through symbolic links) to the input's own file under the
// same name, so that replacing it would destroy the input; a hard link under another name is a
// different name and stays false.
bool OutputIsInput(const std::string& output_name, const char* input_name, const InputFile& input);

enum class Committed {
  Done,       // the output is complete under its name, and the name is on disk
  Failed,     // the pending file is gone and an existing output is as it was
  NotSynced,  // complete under its name, but the directory's sync after the naming failed, or the
              // directory could not be opened to be synced: the name may not survive a crash
};

// Gives the pending file the input's owner and group where we may (root; or a group of ours),
// its permissions and times, fsyncs it and its directory, and only then gives it the output
// name: in one step where that name is free, else through a temporary name renamed over it (a
// symbolic link there is replaced, not followed); the directory is synced again after.
Committed CommitPending(PendingOutput& out, const InputFile& like);
void DiscardPending(PendingOutput& out);

}  // namespace kelvaro::os
