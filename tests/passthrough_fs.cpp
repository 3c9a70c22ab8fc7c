// passthrough_fs: a FUSE file system for the tests that passes every call through to a backing
// directory. With --read-delay-ms N every read sleeps N ms first: a slow disk of the suite's own.
//
//   passthrough_fs [--read-delay-ms N] [-o FUSE_OPTIONS] BACKING MOUNTPOINT
//
// It runs in the foreground on one thread until unmounted (fusermount3 -u MOUNTPOINT).
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string Backing;
  std::string MountPoint;
  std::string FuseOptions;
  int ReadDelayMs = 0;
};

Options options;
int backing = -1;  // the backing directory, for the *at calls

// The path below the backing directory that a FUSE path ("/a/b") stands for.
const char* Rel(const char* path) { return path[1] == '\0' ? "." : path + 1; }

int Errno(int r) { return r < 0 ? -errno : r; }

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi != nullptr) return Errno(fstat(static_cast<int>(fi->fh), st));
  return Errno(fstatat(backing, Rel(path), st, AT_SYMLINK_NOFOLLOW));
}

int ReadLink(const char* path, char* buf, size_t size) {
  const ssize_t n = readlinkat(backing, Rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int MkNod(const char* path, mode_t mode, dev_t dev) {
  return Errno(mknodat(backing, Rel(path), mode, dev));
}

int MkDir(const char* path, mode_t mode) { return Errno(mkdirat(backing, Rel(path), mode)); }

int Unlink(const char* path) { return Errno(unlinkat(backing, Rel(path), 0)); }

int RmDir(const char* path) { return Errno(unlinkat(backing, Rel(path), AT_REMOVEDIR)); }

int SymLink(const char* target, const char* path) {
  return Errno(symlinkat(target, backing, Rel(path)));
}

int Rename(const char* from, const char* to, unsigned int flags) {
  return Errno(renameat2(backing, Rel(from), backing, Rel(to), flags));
}

int Link(const char* from, const char* to) {
  return Errno(linkat(backing, Rel(from), backing, Rel(to), 0));
}

int ChMod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi != nullptr) return Errno(fchmod(static_cast<int>(fi->fh), mode));
  return Errno(fchmodat(backing, Rel(path), mode, 0));
}

int ChOwn(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi != nullptr) return Errno(fchown(static_cast<int>(fi->fh), uid, gid));
  return Errno(fchownat(backing, Rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return Errno(ftruncate(static_cast<int>(fi->fh), size));
  const int fd = openat(backing, Rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int r = Errno(ftruncate(fd, size));
  close(fd);
  return r;
}

int UTimeNs(const char* path, const timespec tv[2], fuse_file_info* fi) {
  if (fi != nullptr) return Errno(futimens(static_cast<int>(fi->fh), tv));
  return Errno(utimensat(backing, Rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

int Open(const char* path, fuse_file_info* fi) {
  const int fd = openat(backing, Rel(path), fi->flags & ~O_NOFOLLOW);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = openat(backing, Rel(path), fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  if (options.ReadDelayMs > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(options.ReadDelayMs));
  return Errno(static_cast<int>(pread(static_cast<int>(fi->fh), buf, size, offset)));
}

int Write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return Errno(static_cast<int>(pwrite(static_cast<int>(fi->fh), buf, size, offset)));
}

int StatFs(const char*, struct statvfs* st) { return Errno(fstatvfs(backing, st)); }

int Release(const char*, fuse_file_info* fi) { return Errno(close(static_cast<int>(fi->fh))); }

int FSync(const char*, int datasync, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return Errno(datasync ? fdatasync(fd) : fsync(fd));
}

int OpenDir(const char* path, fuse_file_info* fi) {
  const int fd = openat(backing, Rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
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
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  closedir(dir);
  return 0;
}

int ReleaseDir(const char*, fuse_file_info* fi) { return Errno(close(static_cast<int>(fi->fh))); }

int FSyncDir(const char*, int datasync, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return Errno(datasync ? fdatasync(fd) : fsync(fd));
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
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

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: passthrough_fs [--read-delay-ms N] [-o FUSE_OPTIONS] BACKING MOUNTPOINT\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> plain;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--read-delay-ms" && k + 1 < argc) {
      o.ReadDelayMs = std::atoi(argv[++k]);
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

}  // namespace

int main(int argc, char** argv) {
  options = Parse(argc, argv);
  backing = open(options.Backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    std::perror(options.Backing.c_str());
    return 1;
  }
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
  ops.create = Create;
  ops.utimens = UTimeNs;
  std::string fuse_options = "fsname=passthrough_fs,default_permissions";
  if (!options.FuseOptions.empty()) fuse_options += "," + options.FuseOptions;
  std::vector<std::string> args = {argv[0], "-f", "-s", "-o", fuse_options, options.MountPoint};
  std::vector<char*> fuse_argv;
  for (std::string& a : args) fuse_argv.push_back(a.data());
  return fuse_main(static_cast<int>(fuse_argv.size()), fuse_argv.data(), &ops, nullptr);
}
