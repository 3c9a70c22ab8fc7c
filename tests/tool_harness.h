// Runs the real kelvaro binary on a pseudo-terminal in a test directory, typing the password when
// the entry is waiting, and reports what the user saw and the exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pty_harness.h"
#include "test_data.h"
#include "test_dir.h"

namespace kelvaro::test {

// The binary under test is built with AddressSanitizer (scripts/sanitize), which turns mlock into
// nothing and reserves far more memory than the tool itself uses.
#ifdef __SANITIZE_ADDRESS__
constexpr bool UnderAddressSanitizer = true;
#else
constexpr bool UnderAddressSanitizer = false;
#endif

struct ToolRun {
  int status = 0;      // the tool's signed status, or 1000 + signal
  std::string screen;  // with "\r\n" folded to "\n"
  bool asked_password = false;
};

// Runs kelvaro with args in dir. keys, if given, are typed once the password entry is waiting.
ToolRun RunTool(const TempDir& dir, const std::vector<std::string>& args,
                const std::optional<std::string>& keys, ChildSetup setup = {});
// The same with another copy of the binary.
ToolRun RunToolAt(const std::string& binary, const TempDir& dir,
                  const std::vector<std::string>& args, const std::optional<std::string>& keys,
                  ChildSetup setup = {});

// Zeros are the fastest input there is: on many processors 3 GiB of them take under a second, and
// on a loaded machine anything up to eight, so a run that must last past its first progress line
// (a second in) is held to one processor, where they take some two seconds on a fast one and only
// more on a slower or busier one. OneProcessor is a processor the test may use, a different one
// for each test process where it can (-1 when none is known).
int OneProcessor();
ChildSetup OnOneProcessor();

// A copy of the binary under test in dir, mode 0755, for runs as another user: nobody may not
// reach the binary inside a private checkout.
std::string CopyOfBinary(const TempDir& dir);

// The same terminal mode: flags and control characters.
bool SameMode(const termios& a, const termios& b);

// The screen text with every escape sequence removed.
std::string Plain(const std::string& screen);

// A memory control group with a limit of bytes, for runs to join (ChildSetup::control_group):
// v1's memory controller, or v2's; Path() is "" where none can be made here (not root, no
// memory controller). Removed with the test.
class MemoryGroup {
 public:
  MemoryGroup(const TempDir& dir, size_t bytes);
  ~MemoryGroup();
  MemoryGroup(const MemoryGroup&) = delete;
  MemoryGroup& operator=(const MemoryGroup&) = delete;
  const std::string& Path() const { return path_; }
  // How often the kernel's OOM killer ended a process of the group (v1's memory.oom_control,
  // v2's memory.events); -1 when it does not say.
  long OomKills() const;

 private:
  std::string path_;
};

// The suite's FUSE file system (tests/passthrough_fs.cpp) serving backing at mount, started with
// options (--read-delay-ms N for a slow disk, --states DIR for what a power loss keeps), until
// Stop or the destructor unmounts it; with --states the trees are written once Stop returns. Ok()
// is false, with the reason in Error(), where it cannot be mounted here (not built, no
// /dev/fuse, no right to mount).
class TestFileSystem {
 public:
  TestFileSystem(const std::string& backing, const std::string& mount,
                 const std::vector<std::string>& options);
  ~TestFileSystem();
  TestFileSystem(const TestFileSystem&) = delete;
  TestFileSystem& operator=(const TestFileSystem&) = delete;
  bool Ok() const { return mounted_; }
  const std::string& Error() const { return error_; }
  void Stop();

 private:
  std::string mount_;
  pid_t pid_ = -1;
  bool mounted_ = false;
  std::string error_;
};

// The zlib stream inside a container encrypted under the typed password (the keystream is its
// own inverse).
std::string StreamOf(const std::string& container, const std::string& typed_password);
// Whether zlib restores that stream to exactly plain, the stream ending with the file.
bool RestoresTo(const std::string& container, const std::string& typed_password,
                const std::string& plain);

}  // namespace kelvaro::test
