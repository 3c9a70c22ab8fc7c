#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "os/input_file.h"

namespace kelvaro::os {
namespace {

// A read that found the end at offset end, below the length of the open, saw the file cut.
void NoteEnd(const InputFile& file, uint64_t end) {
  if (end < file.Length) file.EndedEarly.store(true, std::memory_order_relaxed);
}

}  // namespace

InputFile::~InputFile() {
  if (Descriptor >= 0) close(Descriptor);
}

bool OpenInput(const char* name, InputFile& file) {
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A write to a page that is dirty and mapped already moves no time stamp until the page is
  // written back, minutes away. Written back now (data only, no device flush: nothing when
  // nothing is dirty), the pages are write-protected again, so the next write through a mapping
  // faults and moves the modification time, which the end of the read sees. tmpfs has no
  // writeback: a mapped page of it stays writable.
  sync_file_range(fd, 0, 0,
                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  // The whole file is read once, front to back.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  file.Descriptor = fd;
  file.Length = static_cast<uint64_t>(st.st_size);
  // sysfs gives every attribute the length of a page, whatever it holds: no length at all.
  struct statfs fs;
  if (fstatfs(fd, &fs) == 0 && fs.f_type == SYSFS_MAGIC) file.Length = 0;
  file.Mode = st.st_mode & 0777;
  file.TimesNs[0] = int64_t{st.st_atim.tv_sec} * 1000000000 + st.st_atim.tv_nsec;
  file.TimesNs[1] = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  file.Owner = st.st_uid;
  file.Group = st.st_gid;
  file.Device = st.st_dev;
  file.Inode = st.st_ino;
  return true;
}

bool BesideSystemFiles(const char* name) {
  const char* slash = std::strrchr(name, '/');
  const std::string directory = slash == nullptr ? "."
                                : slash == name  ? "/"
                                                 : std::string(name, slash);
  struct statfs fs;
  if (statfs(directory.c_str(), &fs) != 0) return false;  // creating the output will tell
  if (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC || fs.f_type == DEVPTS_SUPER_MAGIC)
    return true;
  // /dev is a file system of its own (devtmpfs) where it holds the devices; a /dev on the root
  // file system is told by nothing but its name, and is left alone.
  struct stat here, dev, root;
  return stat(directory.c_str(), &here) == 0 && stat("/dev", &dev) == 0 && stat("/", &root) == 0 &&
         dev.st_dev != root.st_dev && here.st_dev == dev.st_dev;
}

void ReadWithoutReadAhead(const InputFile& file) {
  posix_fadvise(file.Descriptor, 0, 0, POSIX_FADV_RANDOM);
}

int64_t ReadInput(InputFile& file, uint8_t* buffer, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = read(file.Descriptor, buffer + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  file.Position += done;
  if (done < n) NoteEnd(file, file.Position);
  return static_cast<int64_t>(done);
}

int64_t ReadInputAt(const InputFile& file, uint64_t offset, uint8_t* buffer, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r =
        pread(file.Descriptor, buffer + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  if (done < n) NoteEnd(file, offset + done);
  return static_cast<int64_t>(done);
}

bool InputUnchanged(const InputFile& file) {
  if (file.Length == 0) return true;
  if (file.EndedEarly.load(std::memory_order_relaxed)) return false;
  struct stat st;
  if (fstat(file.Descriptor, &st) != 0) return false;
  // The change time would also move for a new mode, link or access time: not the content.
  return static_cast<uint64_t>(st.st_size) == file.Length &&
         int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec == file.TimesNs[1];
}

}  // namespace kelvaro::os
