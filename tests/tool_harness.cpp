/*
 * Starts a program on a pseudo-terminal, types a password and collects its screen and status;
 * beside that it checks containers with zlib and sets up what runs need around them. RunTool goes
 * through RunToolAt, and RestoresTo through StreamOf. MemoryGroup and TestFileSystem hold kernel
 * resources that their destructors give back, and each keeps a failed setup as state for the
 * caller to ask about.
 */
#include "tool_harness.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "container/file_header.h"

namespace kelvaro::test {

int OneProcessor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) == 0) return -1;
  // The process id picks among the allowed processors, counting from zero. With 2, 3 and 6 allowed
  // and pid 1000, pick is 1000 % 3 = 1: processor 2 lowers it to 0 and processor 3 is returned.
  int pick = static_cast<int>(getpid() % CPU_COUNT(&allowed));
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed) && pick-- == 0) return cpu;
  return -1;
}

ChildSetup OnOneProcessor() {
  ChildSetup setup;
  setup.processor = OneProcessor();
  return setup;
}

ToolRun RunTool(const TempDir& dir, const std::vector<std::string>& args,
                const std::optional<std::string>& keys, ChildSetup setup) {
  return RunToolAt(KELVARO_BINARY, dir, args, keys, std::move(setup));
}

ToolRun RunToolAt(const std::string& binary, const TempDir& dir,
                  const std::vector<std::string>& args, const std::optional<std::string>& keys,
                  ChildSetup setup) {
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  if (setup.directory.empty()) setup.directory = dir.Path();
  PtyProcess p;
  p.StartProgram(argv, setup);
  ToolRun run;
  if (keys) {
    // Without raw mode in the time given nothing is typed, but the run is still waited for and
    // reported, with asked_password false.
    run.asked_password = p.WaitForRawMode(20000);
    if (run.asked_password) p.Type(*keys);
  }
  run.status = ToolStatus(p.Finish(300000));
  run.screen = p.Screen();
  return run;
}

std::string CopyOfBinary(const TempDir& dir) {
  const std::string copy = dir.File("kelvaro");
  WriteFile(copy, ReadFile(KELVARO_BINARY));
  chmod(copy.c_str(), 0755);
  return copy;
}

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

std::string Plain(const std::string& screen) {
  std::string s;
  for (size_t k = 0; k < screen.size(); ++k) {
    if (screen[k] == '\x1b' && k + 1 < screen.size() && screen[k + 1] == '[') {
      // Past the two opening bytes the sequence runs to its first byte from '@' to '~', which the
      // outer loop's ++k then skips: for "\x1b[31mred" k stops at 'm' and "red" is kept.
      k += 2;
      while (k < screen.size() && !(screen[k] >= '@' && screen[k] <= '~')) ++k;
    } else if (screen[k] == '\x1b' && k + 1 < screen.size() && screen[k + 1] == ']') {
      while (k < screen.size() && screen[k] != '\x07') ++k;
    } else {
      s += screen[k];
    }
  }
  return s;
}

std::string StreamOf(const std::string& container, const std::string& typed_password) {
  if (container.size() < HeaderSize) return {};
  const HeaderFields fields = ReadHeader(reinterpret_cast<const uint8_t*>(container.data()));
  // Encrypting again under the same password and nonce undoes the encryption. The packed flag 1
  // and size 0 only fill the crafted header, which is cut off below.
  const std::string crafted =
      CraftContainer(typed_password, fields.Nonce, 1, 0, container.substr(HeaderSize));
  return crafted.substr(HeaderSize);
}

bool RestoresTo(const std::string& container, const std::string& typed_password,
                const std::string& plain) {
  if (container.size() <= HeaderSize) return false;
  const std::string stream = StreamOf(container, typed_password);
  std::string out(plain.size() + 1, '\0');  // one more: a longer result is no match
  uLongf out_length = static_cast<uLongf>(out.size());
  uLong in_length = static_cast<uLong>(stream.size());
  const int r = uncompress2(reinterpret_cast<Bytef*>(out.data()), &out_length,
                            reinterpret_cast<const Bytef*>(stream.data()), &in_length);
  // uncompress2 has set in_length to the bytes it consumed, so anything behind the stream's end
  // fails the match.
  return r == Z_OK && in_length == stream.size() && out.compare(0, out_length, plain) == 0 &&
         out_length == plain.size();
}

MemoryGroup::MemoryGroup(const TempDir& dir, size_t bytes) {
  const std::string name = "kelvaro-test-" + dir.Path().substr(dir.Path().rfind('-') + 1) + "-" +
                           std::to_string(bytes >> 20);
  for (const auto& [base, limit_file] :
       {std::pair<std::string, std::string>{"/sys/fs/cgroup/memory", "memory.limit_in_bytes"},
        {"/sys/fs/cgroup", "memory.max"}}) {
    const std::string group = base + "/" + name;
    if (mkdir(group.c_str(), 0755) != 0) continue;
    std::ofstream limit(group + "/" + limit_file);
    limit << bytes;
    // The write is buffered, so the kernel's refusal of the limit may show only at close; the
    // stream is tested after it.
    limit.close();
    if (limit) {
      path_ = group;
      return;
    }
    rmdir(group.c_str());
  }
}

MemoryGroup::~MemoryGroup() {
  if (!path_.empty()) rmdir(path_.c_str());
}

long MemoryGroup::OomKills() const {
  for (const char* file : {"/memory.oom_control", "/memory.events"}) {
    std::ifstream in(path_ + file);
    std::string key;
    long value;
    while (in >> key >> value)
      if (key == "oom_kill") return value;
  }
  return -1;
}

TestFileSystem::TestFileSystem(const std::string& backing, const std::string& mount,
                               const std::vector<std::string>& options)
    : mount_(mount) {
#ifdef KELVARO_TEST_FS
  const std::string errors = mount + ".err";
  pid_ = fork();
  if (pid_ == 0) {
    const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) dup2(fd, 2);
    std::vector<std::string> argv = {KELVARO_TEST_FS};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {backing, mount});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit, because exit would run the parent's exit handlers and flush its copied output buffers
    // in the child.
    _exit(127);
  }
  // Mounted once the mount point is on a device of its own.
  struct stat parent;
  stat((mount + "/..").c_str(), &parent);
  for (int k = 0; k < 1000; ++k) {
    struct stat st;
    if (stat(mount.c_str(), &st) == 0 && st.st_dev != parent.st_dev) {
      mounted_ = true;
      return;
    }
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the server, so its pid may go to another process; -1 keeps Stop from
      // waiting for it or killing it.
      pid_ = -1;
      std::ifstream in(errors);
      error_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (error_.empty()) error_ = "passthrough_fs could not mount";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // pid_ is kept, so Stop still waits for the server and kills it if need be.
  error_ = "not mounted within 10 s";
#else
  (void)backing, (void)options;
  error_ = "passthrough_fs was not built (libfuse3 was not found, or this is a cross build)";
#endif
}

TestFileSystem::~TestFileSystem() { Stop(); }

// A second call does nothing, since mounted_ and pid_ are cleared on the way; the destructor can
// therefore follow an explicit Stop.
void TestFileSystem::Stop() {
  if (mounted_) {
    // Root unmounts directly; anyone else through the helper.
    if (umount2(mount_.c_str(), 0) != 0)
      std::system(("fusermount3 -u '" + mount_ + "' 2>/dev/null").c_str());
    mounted_ = false;
  }
  if (pid_ > 0) {
    // The server writes what it was asked for once unmounted, then ends.
    int status;
    for (int k = 0; k < 1000 && waitpid(pid_, &status, WNOHANG) != pid_; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Signal 0 only asks whether the pid exists. It is gone once waitpid has reaped it; after 1000
    // waits of 10 ms without that, the server is killed and reaped here.
    if (kill(pid_, 0) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
}

}  // namespace kelvaro::test
