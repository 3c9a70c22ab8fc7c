#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "app/system.h"
#include "console/terminal.h"

namespace kelvaro {
namespace {

constexpr int CleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// The temporary file a signal must remove; published only while it exists.
const char* volatile pending_temporary = nullptr;

void OnSignal(int sig) {
  if (const char* t = pending_temporary) unlink(t);
  terminal::RestoreAfterSignal();
  // End by the same signal so the exit status tells what happened.
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// Keeps the cleanup signals out while the published temporary name and the file system disagree.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : CleanupSignals) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

constexpr size_t HugePage = size_t{2} << 20;

std::string DirectoryOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

}  // namespace

OpenStatus OpenInput(const char* name, InputFile& file) {
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return OpenStatus::CannotOpen;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return OpenStatus::CannotOpen;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  file.Descriptor = fd;
  file.Length = static_cast<uint64_t>(st.st_size);
  file.Mode = st.st_mode & 0777;
  file.TimesNs[0] = int64_t{st.st_atim.tv_sec} * 1000000000 + st.st_atim.tv_nsec;
  file.TimesNs[1] = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return OpenStatus::Opened;
}

bool ReadWhole(InputFile& file, uint8_t* buffer, uint64_t length) {
  uint64_t done = 0;
  while (done < length) {
    // One read returns at most about 2 GiB on Linux.
    const ssize_t r = read(file.Descriptor, buffer + done, length - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<uint64_t>(r);
  }
  return true;
}

void CloseInput(InputFile& file) {
  if (file.Descriptor >= 0) close(file.Descriptor);
  file.Descriptor = -1;
}

void InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : CleanupSignals) sigaddset(&sa.sa_mask, s);
  for (int s : CleanupSignals) sigaction(s, &sa, nullptr);
  signal(SIGXFSZ, SIG_IGN);
}

bool CreatePending(const std::string& output_name, PendingOutput& out) {
  if (output_name.empty()) return false;
  struct stat st;
  if (lstat(output_name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  out.Name = output_name;
  std::string temporary = DirectoryOf(output_name) + "/.kelvaro-XXXXXX";
  SignalsHeld held;
  // mkostemp creates exclusively with mode 0600: nobody else can read the result before it is
  // complete and has the input's permissions.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  out.Temporary = std::move(temporary);
  out.Descriptor = fd;
  pending_temporary = out.Temporary.c_str();
  return true;
}

namespace {

constexpr size_t Piece = size_t{8} << 20;
constexpr size_t DirectAlignment = 4096;

// Writes straight to the disk: no copy into the page cache, and the fsync after it has only the
// metadata left. Returns how many bytes went that way; the caller writes the rest as usual.
size_t WriteDirect(PendingOutput& out, const uint8_t* data, size_t n) {
  const size_t aligned = n & ~(DirectAlignment - 1);
  if (out.Written != 0 || reinterpret_cast<uintptr_t>(data) % DirectAlignment != 0 ||
      aligned < Piece)
    return 0;
  const int flags = fcntl(out.Descriptor, F_GETFL);
  if (flags < 0 || fcntl(out.Descriptor, F_SETFL, flags | O_DIRECT) != 0) return 0;
  size_t done = 0;
  while (done < aligned) {
    const size_t want = aligned - done < Piece ? aligned - done : Piece;
    const ssize_t w = write(out.Descriptor, data + done, want);
    if (w < 0 && errno == EINTR) continue;
    // A refusal (EINVAL on file systems without direct I/O) or a short write: the buffered path
    // carries on from here and reports any real error itself.
    if (w <= 0) break;
    done += static_cast<size_t>(w);
    if (static_cast<size_t>(w) != want) break;
  }
  fcntl(out.Descriptor, F_SETFL, flags);
  out.Written += done;
  return done;
}

}  // namespace

bool WritePending(PendingOutput& out, const uint8_t* data, size_t n) {
  const size_t direct = WriteDirect(out, data, n);
  data += direct;
  n -= direct;
  // The rest in pieces, each handed to the disk at once, so the device writes while the next
  // piece is copied and the final fsync has little left to wait for.
  while (n > 0) {
    const ssize_t w = write(out.Descriptor, data, n < Piece ? n : Piece);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    sync_file_range(out.Descriptor, out.Written, w, SYNC_FILE_RANGE_WRITE);
    out.Written += static_cast<uint64_t>(w);
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool CommitPending(PendingOutput& out, const InputFile& like) {
  bool ok = fsync(out.Descriptor) == 0;
  // Permissions and times as gzip gives them; a file system that cannot keep them still gets the
  // data, so these results do not fail the run.
  if (ok) {
    fchmod(out.Descriptor, like.Mode);
    const timespec times[2] = {{like.TimesNs[0] / 1000000000, like.TimesNs[0] % 1000000000},
                               {like.TimesNs[1] / 1000000000, like.TimesNs[1] % 1000000000}};
    futimens(out.Descriptor, times);
  }
  ok = close(out.Descriptor) == 0 && ok;
  out.Descriptor = -1;
  if (!ok) {
    DiscardPending(out);
    return false;
  }
  {
    SignalsHeld held;
    if (rename(out.Temporary.c_str(), out.Name.c_str()) != 0) {
      unlink(out.Temporary.c_str());
      ok = false;
    }
    pending_temporary = nullptr;
    out.Temporary.clear();
  }
  if (!ok) return false;
  const int dir = open(DirectoryOf(out.Name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // Some file systems cannot sync a directory (EINVAL); the rename itself has then been done.
    if (fsync(dir) != 0 && errno != EINVAL) ok = false;
    close(dir);
  }
  return ok;
}

void DiscardPending(PendingOutput& out) {
  SignalsHeld held;
  if (out.Descriptor >= 0) close(out.Descriptor);
  out.Descriptor = -1;
  if (!out.Temporary.empty()) unlink(out.Temporary.c_str());
  pending_temporary = nullptr;
  out.Temporary.clear();
}

uint8_t* AllocateBuffer(uint64_t n, Fill fill) {
  if (n < HugePage) return static_cast<uint8_t*>(std::malloc(n ? n : 1));
  void* p = nullptr;
  if (n > SIZE_MAX - HugePage || posix_memalign(&p, HugePage, n) != 0) return nullptr;
  madvise(p, (n + HugePage - 1) & ~(HugePage - 1),
          fill == Fill::Whole ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  return static_cast<uint8_t*>(p);
}

void TouchPages(uint8_t* p, size_t n) {
  constexpr size_t Step = 4096, Slice = size_t{16} << 20;
  const size_t slices = (n + Slice - 1) / Slice;
  const size_t workers =
      std::min<size_t>(slices, std::max(1u, std::thread::hardware_concurrency()));
  if (workers < 2) return;
  std::vector<std::thread> threads;
  for (size_t w = 0; w < workers; ++w) {
    try {
      threads.emplace_back([=] {
        for (size_t s = w; s < slices; s += workers) {
          const size_t end = std::min(n, (s + 1) * Slice);
          for (size_t at = s * Slice; at < end; at += Step)
            reinterpret_cast<volatile uint8_t*>(p)[at] = 0;
        }
      });
    } catch (const std::system_error&) {  // touching is only a head start; fewer threads do
      break;
    }
  }
  for (auto& t : threads) t.join();
}

void ReleasePages(void* p, size_t n) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (start + page - 1) & ~(page - 1);
  const uintptr_t end = (start + n) & ~(page - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

}  // namespace kelvaro
