// The output while it is being written. Where the file system allows it the pending file has no
// name at all (O_TMPFILE) until it is complete, so that nothing is left behind even by SIGKILL or
// a power cut; elsewhere it is a ".kelvaro-XXXXXX" file in the output's directory with mode 0600,
// removed on every failure and by the signal clean-up. Either way it replaces the output name
// only when complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/input_file.h"

namespace kelvaro::os {

struct PendingOutput {
  std::string Name;       // the output name
  std::string Directory;  // the output's directory
  std::string Temporary;  // the temporary name, while the file has one
  int Descriptor = -1;
  bool Unnamed = false;  // created with O_TMPFILE
  uint64_t Written = 0;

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
// (Direct I/O was measured here and was slower than the page cache.)
bool WritePending(PendingOutput& out, const uint8_t* data, size_t n);
// Writes n bytes at offset, inside what was written already.
bool RewritePending(PendingOutput& out, uint64_t offset, const uint8_t* data, size_t n);

// True when output_name resolves (through symbolic links) to the input's own file under the
// same name, so that replacing it would destroy the input; a hard link under another name is a
// different name and stays false.
bool OutputIsInput(const std::string& output_name, const char* input_name, const InputFile& input);

// fsync, the input's owner and group where we may give them (root; or a group of ours), the
// input's permissions and times, a name in the output's directory, rename over the
// output name (a symbolic link there is replaced, not followed) and fsync of the directory. On
// failure the pending file is removed and an existing output is left as it was.
bool CommitPending(PendingOutput& out, const InputFile& like);
void DiscardPending(PendingOutput& out);

}  // namespace kelvaro::os
