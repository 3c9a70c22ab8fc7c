// passthrough_fs: a FUSE file system for the tests that passes every call through to a backing
// directory. With --read-delay-ms N every read sleeps N ms first: a slow disk of the suite's own.
//
//   passthrough_fs [--read-delay-ms N] [--crash-after K] [--log FILE] [--states DIR]
//                  [--no-tmpfile] [-o FUSE_OPTIONS] BACKING MOUNTPOINT
//
// It runs in the foreground on one thread until unmounted (fusermount3 -u MOUNTPOINT). Run as
// root for others (-o allow_other), it gives the files they make to them, as a disk would.
//
// As a disk that loses power it keeps apart what was synced: a file's data and attributes are
// durable from its fsync, a directory's entries (names, links, renames, removals) from the
// directory's fsync, nothing sooner; what is in the backing directory when mounted is durable.
// Every call that changes something is counted (and logged with --log, one "k call path" line
// each); with --crash-after K, the calls after the K-th fail with EIO and change nothing, as if
// the power had gone. At unmount, --states DIR gets three trees of what a disk may hold after a
// power loss at that moment:
//   DIR/synced  only what was synced;
//   DIR/names   every name as it is now (the unsynced links, renames and removals persisted),
//               each file with its synced data only: empty if it was never synced;
//   DIR/all     everything, as the backing directory holds it.
//
// Unnamed files (O_TMPFILE): the kernel asks for one with a request libfuse 3.14 has no handler
// for, so it is taken here before libfuse sees it and made a create of a hidden name
// (".passthrough_fs-unnamed-N", never listed, never in a state) that its first link removes.
// --no-tmpfile leaves the request to libfuse, which refuses it: the kernel then answers
// EOPNOTSUPP, and programs take their named way.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string Backing;
  std::string MountPoint;
  std::string FuseOptions;
  int ReadDelayMs = 0;
  long CrashAfter = -1;  // -1: never
  std::string Log;
  std::string States;
  bool NoTmpfile = false;
};

Options options;
int backing = -1;  // the backing directory, for the *at calls

// The path below the backing directory that a FUSE path ("/a/b") stands for.
const char* Rel(const char* path) { return path[1] == '\0' ? "." : path + 1; }

int Errno(int r) { return r < 0 ? -errno : r; }

// What the disk has been told to keep. Files are known by an id of ours, not by the backing
// inode, whose number a new file may take once the old one is gone while its synced name lives on.
struct Node {
  std::string Data;     // as of the last sync; empty until the first
  struct stat Meta {};  // the same
};
std::map<uint64_t, Node> nodes;
uint64_t next_id = 1;
std::map<ino_t, uint64_t> live;  // backing inode -> id, for the files that exist now

struct Entry {
  mode_t Type = 0;      // S_IFREG, S_IFDIR or S_IFLNK
  struct stat Meta {};  // a directory's
  uint64_t Id = 0;
  std::string Target;  // of a symbolic link
};
std::map<std::string, Entry> durable;  // synced names: "a/b" below the root (which always is)

// The names the descriptors were opened under, for the calls that come with a descriptor alone.
std::map<uint64_t, std::string> opened;

const char* NameOf(const fuse_file_info* fi) {
  const auto it = opened.find(fi->fh);
  return it != opened.end() ? it->second.c_str() : "?";
}

long calls = 0;
bool frozen = false;
FILE* log_file = nullptr;

uint64_t NewNode(const struct stat& st) {
  const uint64_t id = next_id++;
  nodes[id].Meta = st;
  nodes[id].Meta.st_size = 0;
  live[st.st_ino] = id;
  return id;
}

uint64_t IdOf(const struct stat& st) {
  const auto it = live.find(st.st_ino);
  return it != live.end() ? it->second : NewNode(st);
}

std::string Key(const char* path) { return path[0] == '/' ? path + 1 : path; }

// The hidden names that stand for unnamed files, and their descriptors.
constexpr char UnnamedPrefix[] = ".passthrough_fs-unnamed-";
std::map<std::string, int> unnamed;  // FUSE path -> descriptor, until released

bool Hidden(const std::string& name) {
  const size_t slash = name.rfind('/');
  return name.compare(slash == std::string::npos ? 0 : slash + 1, sizeof UnnamedPrefix - 1,
                      UnnamedPrefix) == 0;
}

// The descriptor of an unnamed file, or -1: its hidden name is gone once it was linked.
int UnnamedFd(const char* path) {
  if (path == nullptr) return -1;
  const auto it = unnamed.find(path);
  return it != unnamed.end() ? it->second : -1;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

std::string ParentOf(const std::string& key) {
  const size_t slash = key.rfind('/');
  return slash == std::string::npos ? "" : key.substr(0, slash);
}

const char* AtPath(const std::string& key) { return key.empty() ? "." : key.c_str(); }

bool ReadAll(int fd, std::string& data) {
  data.clear();
  char buf[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0) return false;
    if (n == 0) return true;
    data.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// Every entry of the backing directory key, with its lstat.
std::vector<std::pair<std::string, struct stat>> List(const std::string& key) {
  std::vector<std::pair<std::string, struct stat>> out;
  const int fd = openat(backing, AtPath(key), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return out;
  }
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (Hidden(e->d_name)) continue;
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) out.push_back({e->d_name, st});
  }
  closedir(dir);
  return out;
}

Entry EntryOf(const std::string& key, const struct stat& st) {
  Entry e;
  e.Type = st.st_mode & S_IFMT;
  e.Meta = st;
  if (S_ISREG(st.st_mode)) e.Id = IdOf(st);
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = readlinkat(backing, key.c_str(), target, sizeof target);
    if (n > 0) e.Target.assign(target, static_cast<size_t>(n));
  }
  return e;
}

// The backing tree as it is when mounted: all of it durable.
void TakeAsSynced(const std::string& key) {
  for (const auto& [name, st] : List(key)) {
    const std::string path = Join(key, name);
    durable[path] = EntryOf(path, st);
    if (S_ISDIR(st.st_mode)) TakeAsSynced(path);
    if (!S_ISREG(st.st_mode)) continue;
    Node& n = nodes[durable[path].Id];
    n.Meta = st;
    const int fd = openat(backing, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ReadAll(fd, n.Data);
      close(fd);
    }
  }
}

void SyncFile(int fd, bool data_only) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  Node& n = nodes[IdOf(st)];
  // The caller's descriptor may be write-only.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const int readable = open(self, O_RDONLY | O_CLOEXEC);
  if (readable < 0) return;
  ReadAll(readable, n.Data);
  close(readable);
  if (!data_only) n.Meta = st;
  n.Meta.st_size = static_cast<off_t>(n.Data.size());
}

// A directory's sync makes its entries durable as they are now, and its removals.
void SyncDirectory(const std::string& key) {
  for (auto it = durable.begin(); it != durable.end();)
    it = ParentOf(it->first) == key ? durable.erase(it) : std::next(it);
  for (const auto& [name, st] : List(key)) {
    const std::string path = Join(key, name);
    durable[path] = EntryOf(path, st);
  }
}

// Counts a call that changes something; false once the power is gone, and the call must fail.
bool Changes(const char* call, const char* path) {
  if (frozen) return false;
  if (options.CrashAfter >= 0 && calls >= options.CrashAfter) {
    frozen = true;
    return false;
  }
  ++calls;
  if (log_file != nullptr) {
    std::fprintf(log_file, "%ld %s %s\n", calls, call, path);
    std::fflush(log_file);
  }
  return true;
}

#define CHANGES(call, path) \
  if (!Changes(call, path)) return -EIO

// A new file made by a call that succeeded: the caller's, as a disk would make it (we run as root
// for other users), with an id of its own and nothing synced yet.
void Created(const std::string& key) {
  if (geteuid() == 0) {
    const fuse_context* caller = fuse_get_context();
    fchownat(backing, AtPath(key), caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW);
  }
  struct stat st;
  if (fstatat(backing, AtPath(key), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    NewNode(st);
}

// Writes a file of the state trees with the given contents and attributes, or links it to its
// first name where it has one already in this tree.
void WriteNode(int root, const std::string& key, uint64_t id, const Node& n,
               std::map<uint64_t, std::string>& written) {
  if (const auto it = written.find(id); it != written.end()) {
    linkat(root, it->second.c_str(), root, key.c_str(), 0);
    return;
  }
  written[id] = key;
  const int fd = openat(root, key.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  for (size_t at = 0; at < n.Data.size();) {
    const ssize_t w = write(fd, n.Data.data() + at, n.Data.size() - at);
    if (w <= 0) break;
    at += static_cast<size_t>(w);
  }
  if (fchown(fd, n.Meta.st_uid, n.Meta.st_gid) != 0) {
    // as another user the owner stays ours
  }
  fchmod(fd, n.Meta.st_mode & 07777);
  const timespec times[2] = {n.Meta.st_atim, n.Meta.st_mtim};
  futimens(fd, times);
  close(fd);
}

void WriteEntry(int root, const std::string& key, const Entry& e, const Node* node,
                std::map<uint64_t, std::string>& written) {
  if (e.Type == S_IFDIR) {
    mkdirat(root, key.c_str(), 0700);
    fchownat(root, key.c_str(), e.Meta.st_uid, e.Meta.st_gid, AT_SYMLINK_NOFOLLOW);
    fchmodat(root, key.c_str(), e.Meta.st_mode & 07777, 0);
  } else if (e.Type == S_IFLNK) {
    symlinkat(e.Target.c_str(), root, key.c_str());
  } else if (node != nullptr) {
    WriteNode(root, key, e.Id, *node, written);
  }
}

// The backing tree as it is now, each file with its synced data (names) or its data now (all).
void WriteCurrent(int root, const std::string& key, bool synced_data,
                  std::map<uint64_t, std::string>& written) {
  for (const auto& [name, st] : List(key)) {
    const std::string path = Join(key, name);
    const Entry e = EntryOf(path, st);
    Node now;
    if (S_ISREG(st.st_mode) && !synced_data) {
      now.Meta = st;
      const int fd = openat(backing, path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ReadAll(fd, now.Data);
        close(fd);
      }
    }
    WriteEntry(root, path, e, synced_data ? &nodes[e.Id] : &now, written);
    if (S_ISDIR(st.st_mode)) WriteCurrent(root, path, synced_data, written);
  }
}

void WriteStates() {
  const std::string& dir = options.States;
  mkdir(dir.c_str(), 0755);
  for (const char* state : {"synced", "names", "all"}) {
    const std::string path = dir + "/" + state;
    mkdir(path.c_str(), 0755);
    const int root = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) continue;
    std::map<uint64_t, std::string> written;
    if (std::strcmp(state, "synced") == 0) {
      // In order of their names, so that a directory comes before what it holds.
      for (const auto& [key, e] : durable)
        WriteEntry(root, key, e, e.Type == S_IFREG ? &nodes[e.Id] : nullptr, written);
    } else {
      WriteCurrent(root, "", std::strcmp(state, "names") == 0, written);
    }
    close(root);
  }
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi != nullptr) return Errno(fstat(static_cast<int>(fi->fh), st));
  if (const int fd = UnnamedFd(path); fd >= 0) return Errno(fstat(fd, st));
  return Errno(fstatat(backing, Rel(path), st, AT_SYMLINK_NOFOLLOW));
}

int ReadLink(const char* path, char* buf, size_t size) {
  const ssize_t n = readlinkat(backing, Rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int MkNod(const char* path, mode_t mode, dev_t dev) {
  CHANGES("mknod", path);
  const int r = Errno(mknodat(backing, Rel(path), mode, dev));
  if (r == 0) Created(Key(path));
  return r;
}

int MkDir(const char* path, mode_t mode) {
  CHANGES("mkdir", path);
  const int r = Errno(mkdirat(backing, Rel(path), mode));
  if (r == 0) Created(Key(path));
  return r;
}

int Unlink(const char* path) {
  CHANGES("unlink", path);
  return Errno(unlinkat(backing, Rel(path), 0));
}

int RmDir(const char* path) {
  CHANGES("rmdir", path);
  return Errno(unlinkat(backing, Rel(path), AT_REMOVEDIR));
}

int SymLink(const char* target, const char* path) {
  CHANGES("symlink", path);
  const int r = Errno(symlinkat(target, backing, Rel(path)));
  if (r == 0) Created(Key(path));
  return r;
}

int Rename(const char* from, const char* to, unsigned int flags) {
  CHANGES("rename", (std::string(from) + " " + to).c_str());
  return Errno(renameat2(backing, Rel(from), backing, Rel(to), flags));
}

int Link(const char* from, const char* to) {
  const int fd = UnnamedFd(from);
  CHANGES("link", ((fd >= 0 ? "(unnamed)" : std::string(from)) + " " + to).c_str());
  if (fd < 0) return Errno(linkat(backing, Rel(from), backing, Rel(to), 0));
  // An unnamed file: through its descriptor, and its hidden name goes.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const int r = Errno(linkat(AT_FDCWD, self, backing, Rel(to), AT_SYMLINK_FOLLOW));
  if (r == 0) unlinkat(backing, Rel(from), 0);
  return r;
}

int ChMod(const char* path, mode_t mode, fuse_file_info* fi) {
  CHANGES("chmod", path);
  if (fi == nullptr && UnnamedFd(path) >= 0) return Errno(fchmod(UnnamedFd(path), mode));
  if (fi != nullptr) return Errno(fchmod(static_cast<int>(fi->fh), mode));
  return Errno(fchmodat(backing, Rel(path), mode, 0));
}

int ChOwn(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  CHANGES("chown", path);
  if (fi == nullptr && UnnamedFd(path) >= 0) return Errno(fchown(UnnamedFd(path), uid, gid));
  if (fi != nullptr) return Errno(fchown(static_cast<int>(fi->fh), uid, gid));
  return Errno(fchownat(backing, Rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  CHANGES("truncate", path);
  if (fi != nullptr) return Errno(ftruncate(static_cast<int>(fi->fh), size));
  const int fd = openat(backing, Rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int r = Errno(ftruncate(fd, size));
  close(fd);
  return r;
}

int UTimeNs(const char* path, const timespec tv[2], fuse_file_info* fi) {
  CHANGES("utimens", path);
  if (fi == nullptr && UnnamedFd(path) >= 0) return Errno(futimens(UnnamedFd(path), tv));
  if (fi != nullptr) return Errno(futimens(static_cast<int>(fi->fh), tv));
  return Errno(utimensat(backing, Rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

int Open(const char* path, fuse_file_info* fi) {
  if (fi->flags & O_TRUNC) CHANGES("truncate", path);
  const int fd = openat(backing, Rel(path), fi->flags & ~O_NOFOLLOW);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  opened[fi->fh] = path;
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  const bool hidden = Hidden(path);
  CHANGES(hidden ? "tmpfile" : "create", path);
  const int fd = openat(backing, Rel(path), fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  Created(Key(path));
  fi->fh = static_cast<uint64_t>(fd);
  opened[fi->fh] = hidden ? "(unnamed)" : path;
  if (hidden) unnamed[path] = fd;
  return 0;
}

int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  if (options.ReadDelayMs > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(options.ReadDelayMs));
  return Errno(static_cast<int>(pread(static_cast<int>(fi->fh), buf, size, offset)));
}

int Write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  CHANGES("write", path != nullptr ? path : NameOf(fi));
  return Errno(static_cast<int>(pwrite(static_cast<int>(fi->fh), buf, size, offset)));
}

int StatFs(const char*, struct statvfs* st) { return Errno(fstatvfs(backing, st)); }

int Release(const char*, fuse_file_info* fi) {
  opened.erase(fi->fh);
  for (auto it = unnamed.begin(); it != unnamed.end(); ++it) {
    if (it->second != static_cast<int>(fi->fh)) continue;
    // Never linked: the hidden name goes with the last descriptor, as the file would.
    unlinkat(backing, Rel(it->first.c_str()), 0);
    unnamed.erase(it);
    break;
  }
  return Errno(close(static_cast<int>(fi->fh)));
}

int FSync(const char* path, int datasync, fuse_file_info* fi) {
  CHANGES("fsync", path != nullptr ? path : NameOf(fi));
  const int fd = static_cast<int>(fi->fh);
  const int r = Errno(datasync ? fdatasync(fd) : fsync(fd));
  if (r == 0) SyncFile(fd, datasync != 0);
  return r;
}

int OpenDir(const char* path, fuse_file_info* fi) {
  const int fd = openat(backing, Rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  opened[fi->fh] = path;
  return 0;
}

int ReadDir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
            fuse_readdir_flags) {
  // A copy of the descriptor, so that every listing starts from the beginning.
  const int fd = dup(static_cast<int>(fi->fh));
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return -errno;
  }
  rewinddir(dir);
  while (const dirent* e = readdir(dir)) {
    if (Hidden(e->d_name)) continue;
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  closedir(dir);
  return 0;
}

int ReleaseDir(const char*, fuse_file_info* fi) {
  opened.erase(fi->fh);
  return Errno(close(static_cast<int>(fi->fh)));
}

int FSyncDir(const char* path, int datasync, fuse_file_info* fi) {
  CHANGES("fsyncdir", path != nullptr ? path : NameOf(fi));
  const int fd = static_cast<int>(fi->fh);
  const int r = Errno(datasync ? fdatasync(fd) : fsync(fd));
  if (r == 0) SyncDirectory(Key(NameOf(fi)));
  return r;
}

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  // Requests in memory, where an unnamed file's can be read and rewritten.
  conn->want &= ~FUSE_CAP_SPLICE_READ;
  // Every call reaches us: no attributes or names kept by the kernel, and an unlinked file that
  // is still open loses its name at once instead of being hidden under another.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  return nullptr;
}

void Destroy(void*) {
  if (!options.States.empty()) WriteStates();
  if (log_file != nullptr) std::fclose(log_file);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: passthrough_fs [--read-delay-ms N] [--crash-after K] [--log FILE]\n"
               "                      [--states DIR] [--no-tmpfile] [-o FUSE_OPTIONS]\n"
               "                      BACKING MOUNTPOINT\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> plain;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--read-delay-ms" && k + 1 < argc) {
      o.ReadDelayMs = std::atoi(argv[++k]);
    } else if (a == "--crash-after" && k + 1 < argc) {
      o.CrashAfter = std::atol(argv[++k]);
    } else if (a == "--log" && k + 1 < argc) {
      o.Log = argv[++k];
    } else if (a == "--states" && k + 1 < argc) {
      o.States = argv[++k];
    } else if (a == "--no-tmpfile") {
      o.NoTmpfile = true;
    } else if (a == "-o" && k + 1 < argc) {
      o.FuseOptions = argv[++k];
    } else if (!a.empty() && a[0] == '-') {
      Usage();
    } else {
      plain.push_back(a);
    }
  }
  if (plain.size() != 2) Usage();
  o.Backing = plain[0];
  o.MountPoint = plain[1];
  return o;
}

// The kernel's request for an unnamed file, FUSE_TMPFILE, laid out as its create (the protocol's
// fuse_in_header and fuse_create_in, stable since 7.12).
constexpr uint32_t OpCreate = 35, OpTmpfile = 51;
struct InHeader {
  uint32_t Length, Opcode;
  uint64_t Unique, Node;
  uint32_t Uid, Gid, Pid;
  uint16_t ExtLength, Padding;
};
struct CreateIn {
  uint32_t Flags, Mode, Umask, OpenFlags;
};

// One thread serving requests until unmounted; an unnamed file's request becomes the create of a
// hidden name in the same directory, answered as the kernel expects (the same reply).
int Serve(fuse_session* session) {
  fuse_buf buf{};
  uint64_t count = 0;
  std::vector<char> rewritten;
  int status = 0;
  while (!fuse_session_exited(session)) {
    const int n = fuse_session_receive_buf(session, &buf);
    if (n == -EINTR) continue;
    if (n <= 0) {
      status = n < 0 ? 1 : 0;
      break;
    }
    InHeader in;
    const bool tmpfile = !options.NoTmpfile && !(buf.flags & FUSE_BUF_IS_FD) &&
                         static_cast<size_t>(n) >= sizeof in + sizeof(CreateIn) &&
                         (std::memcpy(&in, buf.mem, sizeof in), in.Opcode == OpTmpfile);
    if (!tmpfile) {
      fuse_session_process_buf(session, &buf);
      continue;
    }
    CreateIn create;
    std::memcpy(&create, static_cast<const char*>(buf.mem) + sizeof in, sizeof create);
    create.Flags = (create.Flags & ~static_cast<uint32_t>(O_TMPFILE)) | O_CREAT | O_EXCL;
    const std::string name = UnnamedPrefix + std::to_string(++count);
    in.Opcode = OpCreate;
    in.ExtLength = 0;
    in.Length = static_cast<uint32_t>(sizeof in + sizeof create + name.size() + 1);
    rewritten.assign(in.Length, '\0');
    std::memcpy(rewritten.data(), &in, sizeof in);
    std::memcpy(rewritten.data() + sizeof in, &create, sizeof create);
    std::memcpy(rewritten.data() + sizeof in + sizeof create, name.c_str(), name.size() + 1);
    fuse_buf request = buf;
    request.mem = rewritten.data();
    request.size = rewritten.size();
    fuse_session_process_buf(session, &request);
  }
  std::free(buf.mem);
  return status;
}
}  // namespace

int main(int argc, char** argv) {
  options = Parse(argc, argv);
  backing = open(options.Backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    std::perror(options.Backing.c_str());
    return 1;
  }
  if (!options.Log.empty()) log_file = std::fopen(options.Log.c_str(), "we");
  TakeAsSynced("");
  fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.readlink = ReadLink;
  ops.mknod = MkNod;
  ops.mkdir = MkDir;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.symlink = SymLink;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = ChMod;
  ops.chown = ChOwn;
  ops.truncate = Truncate;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.release = Release;
  ops.fsync = FSync;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.fsyncdir = FSyncDir;
  ops.init = Init;
  ops.destroy = Destroy;
  ops.create = Create;
  ops.utimens = UTimeNs;
  std::string fuse_options = "fsname=passthrough_fs,default_permissions";
  if (!options.FuseOptions.empty()) fuse_options += "," + options.FuseOptions;
  std::vector<std::string> args = {argv[0], "-o", fuse_options};
  std::vector<char*> fuse_argv;
  for (std::string& a : args) fuse_argv.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());
  fuse* fs = fuse_new(&fargs, &ops, sizeof ops, nullptr);
  if (fs == nullptr) return 1;
  if (fuse_mount(fs, options.MountPoint.c_str()) != 0) {
    fuse_destroy(fs);
    return 1;
  }
  fuse_session* session = fuse_get_session(fs);
  fuse_set_signal_handlers(session);
  const int status = Serve(session);
  fuse_remove_signal_handlers(session);
  fuse_unmount(fs);
  fuse_destroy(fs);
  return status;
}
