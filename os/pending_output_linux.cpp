#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/check.h"
#include "common/zero_blocks.h"
#include "os/pending_output.h"
#include "os/signals.h"

namespace kelvaro::os {
namespace {

constexpr size_t WritePiece = size_t{8} << 20;
// Whole blocks of zeros this long, at a multiple of it in the file, are left unwritten, as holes
// (xz and zstd leave them so too): a disk image restores without writing its empty space.
constexpr size_t HoleBytes = ZeroBlockBytes;

// Whether the block at the file's offset at is all zeros: marked so by the writer that made it
// (not read again here), or looked at.
bool HoleAt(uint64_t at, const uint8_t* block, const ZeroBlocks* known) {
  return (known != nullptr && known->Marked(at)) || AllZero(block, HoleBytes);
}

// Of data, which starts at the file's offset at: the bytes before the first whole aligned block of
// zeros (all n where there is none), and in *hole the zeros in whole blocks from there. Each
// block is looked at once.
size_t SplitAtHole(uint64_t at, const uint8_t* data, size_t n, size_t* hole,
                   const ZeroBlocks* known) {
  size_t k = ZeroBlocks::Lead(at);
  while (k + HoleBytes <= n && !HoleAt(at + k, data + k, known)) k += HoleBytes;
  if (k + HoleBytes > n) {
    *hole = 0;
    return n;
  }
  size_t end = k + HoleBytes;
  while (end + HoleBytes <= n && HoleAt(at + end, data + end, known)) end += HoleBytes;
  *hole = end - k;
  return k;
}

// The temporary name a signal that ends the run removes, or null; set and cleared only with the
// signals held.
const char* volatile name_to_remove = nullptr;

void RemoveNameOnSignal() {
  if (const char* t = name_to_remove) unlink(t);
}

void SetNameToRemove(const char* name) {
  // The table holds every clean-up the program adds: one that does not fit is a fault of ours.
  [[maybe_unused]] const bool added = name == nullptr || AddSignalCleanup(RemoveNameOnSignal);
  KELVARO_CHECK(added);
  name_to_remove = name;
}

std::string DirectoryOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

std::string BaseOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// What rename would refuse at the end, found before the password is asked for.
bool NameUsable(const std::string& name, const std::string& directory) {
  const long name_max = pathconf(directory.c_str(), _PC_NAME_MAX);
  if (BaseOf(name).size() > static_cast<size_t>(name_max > 0 ? name_max : NAME_MAX)) return false;
  struct stat dir, existing;
  if (stat(directory.c_str(), &dir) != 0) return false;
  if (lstat(name.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return false;
    // In a sticky directory only the file's owner, the directory's owner or root may replace it.
    const uid_t me = geteuid();
    if ((dir.st_mode & S_ISVTX) && me != 0 && existing.st_uid != me && dir.st_uid != me)
      return false;
  }
  return true;
}

// Six random characters from the kernel, as mkstemp would choose them.
std::string RandomTemporaryName(const std::string& directory) {
  static constexpr char Letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t r[6] = {};
  if (getrandom(r, sizeof r, 0) != sizeof r) {
    const auto t = static_cast<unsigned>(getpid()) * 2654435761u;
    for (size_t k = 0; k < sizeof r; ++k) r[k] = static_cast<uint8_t>(t >> (k * 5));
  }
  std::string name = directory + "/.kelvaro-";
  for (uint8_t b : r) name += Letters[b % 62];
  return name;
}

// Links the unnamed file under name without replacing anything; errno says why not (EEXIST when
// the name is taken).
bool LinkUnnamedAs(int descriptor, const char* name) {
  char fd_path[64];
  std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", descriptor);
  if (linkat(AT_FDCWD, fd_path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  return linkat(descriptor, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0;
}

// Some file systems cannot sync a directory (EINVAL): nothing is left to wait for then.
bool SyncDirectory(int dir) { return fsync(dir) == 0 || errno == EINVAL; }

// Gives the unnamed file a temporary name in its directory; false when that cannot be done.
bool LinkUnnamed(PendingOutput& out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = RandomTemporaryName(out.Directory);
    SignalsHeld held;
    if (LinkUnnamedAs(out.Descriptor, name.c_str())) {
      out.Temporary = std::move(name);
      SetNameToRemove(out.Temporary.c_str());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// The directory entry a name finally stands for, symbolic links resolved: its directory and its
// last component.
struct Entry {
  dev_t Device = 0;
  ino_t Directory = 0;
  std::string Base;
};

bool ResolveEntry(const char* name, Entry& entry) {
  const std::unique_ptr<char, void (*)(void*)> path(realpath(name, nullptr), std::free);
  if (!path) return false;
  const std::string resolved = path.get();
  struct stat dir;
  if (stat(DirectoryOf(resolved).c_str(), &dir) != 0) return false;
  entry.Device = dir.st_dev;
  entry.Directory = dir.st_ino;
  entry.Base = BaseOf(resolved);
  return true;
}

}  // namespace

bool OutputIsInput(const std::string& output_name, const char* input_name, const InputFile& input) {
  struct stat out;
  if (stat(output_name.c_str(), &out) != 0) return false;
  if (out.st_dev != input.Device || out.st_ino != input.Inode) return false;
  // The same file. Under two names (a hard link) the rename at the end replaces the output's name
  // only and the input keeps its own; through a symbolic link both names are one entry.
  Entry a, b;
  if (!ResolveEntry(input_name, a) || !ResolveEntry(output_name.c_str(), b)) return true;
  return a.Device == b.Device && a.Directory == b.Directory && a.Base == b.Base;
}

PendingOutput::~PendingOutput() { DiscardPending(*this); }

bool CreatePending(const std::string& output_name, PendingOutput& out) {
  if (output_name.empty()) return false;
  out.Name = output_name;
  out.Directory = DirectoryOf(output_name);
  if (!NameUsable(out.Name, out.Directory)) return false;
  // Unnamed where the file system and /proc allow it (the name is given through /proc at the
  // end); the mode 0600 keeps everyone else out until the file has the input's permissions.
  if (access("/proc/self/fd", X_OK) == 0) {
    const int fd = open(out.Directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out.Descriptor = fd;
      out.Unnamed = true;
      return true;
    }
    // EOPNOTSUPP (or EISDIR on old kernels) where the file system has no unnamed files; a
    // refusal of the directory itself shows again below.
  }
  std::string temporary = out.Directory + "/.kelvaro-XXXXXX";
  SignalsHeld held;
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  out.Temporary = std::move(temporary);
  out.Descriptor = fd;
  SetNameToRemove(out.Temporary.c_str());
  return true;
}

bool WritePending(PendingOutput& out, const uint8_t* data, size_t n, const ZeroBlocks* known) {
  // Marks made for a write at another offset say nothing of these bytes.
  if (known != nullptr && known->Start != out.Written) known = nullptr;
  while (n > 0) {
    size_t hole;
    for (size_t left = SplitAtHole(out.Written, data, n, &hole, known); left > 0;) {
      const ssize_t w =
          pwrite(out.Descriptor, data, std::min(left, WritePiece), static_cast<off_t>(out.Written));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      out.HoleAtEnd = false;
      sync_file_range(out.Descriptor, static_cast<off_t>(out.Written), w, SYNC_FILE_RANGE_WRITE);
      out.Written += static_cast<uint64_t>(w);
      if (out.WriteBehind != 0 && out.Written - out.Waited > out.WriteBehind) {
        const uint64_t to = out.Written - out.WriteBehind;
        sync_file_range(out.Descriptor, static_cast<off_t>(out.Waited),
                        static_cast<off_t>(to - out.Waited), SYNC_FILE_RANGE_WAIT_BEFORE);
        out.Waited = to;
      }
      data += w;
      n -= static_cast<size_t>(w);
      left -= static_cast<size_t>(w);
    }
    if (hole > 0) {
      out.Written += hole;
      out.HoleAtEnd = true;
      data += hole;
      n -= hole;
    }
  }
  return true;
}

bool RewritePending(PendingOutput& out, uint64_t offset, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = pwrite(out.Descriptor, data, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    offset += static_cast<uint64_t>(w);
    n -= static_cast<size_t>(w);
  }
  return true;
}

Committed CommitPending(PendingOutput& out, const InputFile& like) {
  // A hole at the end is the file's length still to give; first, since a change of length, as a
  // change of owner, clears the set-id bits.
  bool ok = !out.HoleAtEnd || ftruncate(out.Descriptor, static_cast<off_t>(out.Written)) == 0;
  // Ownership, permissions and times as gzip gives them, before the fsync so that it carries them
  // too; a file system that cannot keep them still gets the data, so they do not fail the run.
  // The input's owner and group: all of it as root, the group alone where it is one of ours;
  // otherwise the output stays ours. Before the mode, as a change of owner clears the set-id bits.
  if (fchown(out.Descriptor, like.Owner, like.Group) != 0 &&
      fchown(out.Descriptor, static_cast<uid_t>(-1), like.Group) != 0) {
    // neither may be given
  }
  fchmod(out.Descriptor, like.Mode);
  const timespec times[2] = {{like.TimesNs[0] / 1000000000, like.TimesNs[0] % 1000000000},
                             {like.TimesNs[1] / 1000000000, like.TimesNs[1] % 1000000000}};
  futimens(out.Descriptor, times);
  ok = ok && fsync(out.Descriptor) == 0;
  // Whatever can fail is done before the output takes its name, so that a failure leaves an
  // existing output as it was: the directory is synced here once, so that one that cannot be
  // synced shows now, and again once the name is given, to make the name durable.
  const int dir = open(out.Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && (dir < 0 || SyncDirectory(dir));
  // A directory we may write but not read (a drop box) cannot be opened to be synced: the whole
  // file system is synced through the file instead, which a local one honours, but the name is
  // reported as not synced, since not every one does (FUSE never sees it).
  const int file_system = ok && dir < 0 ? fcntl(out.Descriptor, F_DUPFD_CLOEXEC, 0) : -1;
  bool named = false;  // the output has its name
  {
    SignalsHeld held;
    if (ok && out.Unnamed) {
      // Where there is no output yet, the complete file takes its name in one step and never has
      // another; where there is one (or it appeared meanwhile), a temporary name to rename.
      named = LinkUnnamedAs(out.Descriptor, out.Name.c_str());
      if (!named) ok = errno == EEXIST && LinkUnnamed(out);
    }
    if (close(out.Descriptor) != 0) {
      // A failed close (a network file system reports late write errors here) fails the commit;
      // a name given already, which no earlier file had, is taken back.
      if (named) unlink(out.Name.c_str());
      ok = false;
    }
    out.Descriptor = -1;
    if (ok && !named) ok = rename(out.Temporary.c_str(), out.Name.c_str()) == 0;
    if (ok) {
      SetNameToRemove(nullptr);
      out.Temporary.clear();
    }
  }
  if (!ok) {
    DiscardPending(out);
    if (dir >= 0) close(dir);
    if (file_system >= 0) close(file_system);
    return Committed::Failed;
  }
  if (dir < 0) {
    if (file_system >= 0) {
      syncfs(file_system);
      close(file_system);
    }
    return Committed::NotSynced;
  }
  const bool synced = SyncDirectory(dir);
  close(dir);
  return synced ? Committed::Done : Committed::NotSynced;
}

void DiscardPending(PendingOutput& out) {
  SignalsHeld held;
  if (out.Descriptor >= 0) close(out.Descriptor);
  out.Descriptor = -1;
  if (!out.Temporary.empty()) unlink(out.Temporary.c_str());
  SetNameToRemove(nullptr);
  out.Temporary.clear();
}

}  // namespace kelvaro::os
