// The driver's system layer: reading the input whole, writing the output through a temporary
// file that replaces the output name only when complete, clean-up on signals, and memory for
// whole files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvaro {

struct InputFile {
  int Descriptor = -1;
  uint64_t Length = 0;
  unsigned Mode = 0;        // permission bits, given to the output
  int64_t TimesNs[2] = {};  // access and modification time, given to the output
};

enum class OpenStatus { Opened, CannotOpen };

// Opens without blocking and accepts regular files only (a FIFO, directory or device is refused
// before anything is read); symbolic links are followed.
OpenStatus OpenInput(const char* name, InputFile& file);
// Reads exactly length bytes in as many calls as it takes; false on a short read or error.
bool ReadWhole(InputFile& file, uint8_t* buffer, uint64_t length);
void CloseInput(InputFile& file);

// The temporary file beside the output; it becomes the output by Commit or vanishes by Discard.
// While it exists, SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE remove it, restore the terminal
// and end the process by the same signal.
struct PendingOutput {
  std::string Name;       // the output name
  std::string Temporary;  // ".kelvaro-XXXXXX" in the output's directory
  int Descriptor = -1;
  uint64_t Written = 0;
};

// Handlers for the signals above, for the whole run; SIGXFSZ is ignored so that a file-size limit
// shows as a write error.
void InstallSignalHandlers();

// False when the name is empty or an existing directory, or the file cannot be created.
bool CreatePending(const std::string& output_name, PendingOutput& out);
// Writes all n bytes, however many calls that takes. A large aligned buffer at the start of the
// file goes to the disk directly, past the page cache, where the file system allows it.
bool WritePending(PendingOutput& out, const uint8_t* data, size_t n);
// fsync, the input's permissions and times, close, rename over the output name (a symbolic link
// there is replaced, not followed) and fsync of the directory. On failure the temporary file is
// removed and an existing output is left as it was.
bool CommitPending(PendingOutput& out, const InputFile& like);
void DiscardPending(PendingOutput& out);

// Memory for a whole file, released with free(); null when there is none. A large buffer is
// aligned to 2 MiB, so it can be written to disk directly. One that will be written all over
// (Fill::Whole) also asks for huge pages: a 100 MB file then takes some fifty page faults to read
// or restore instead of twenty-five thousand. One written only in places keeps small pages, so
// untouched parts cost no memory.
enum class Fill { Whole, InPlaces };
uint8_t* AllocateBuffer(uint64_t n, Fill fill);

// Touches every page of [p, p + n) from several threads at once, so that a buffer about to be
// filled by one thread does not take its page faults one by one on that thread.
void TouchPages(uint8_t* p, size_t n);

// Gives the whole pages inside [p, p + n) back to the system; they read as zero afterwards.
void ReleasePages(void* p, size_t n);

}  // namespace kelvaro
