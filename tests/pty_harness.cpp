/*
 * Runs a child on a new pseudo-terminal, keeps both ends open in the test and collects what the
 * child prints. Both ways to start share one path: open the terminal, fork, make the slave the
 * child's controlling terminal, apply the setup, then exec or call the function. Afterwards the
 * waiting calls, Resize and Finish pull output through ReadSome, which appends to one buffer and
 * notes the child's end. Nothing reads in the background, so a child that prints much may block
 * until one of them runs. A start overwrites the descriptors and the pid, so each object serves
 * one child.
 */
#include "pty_harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kelvaro::test {
namespace {

// Monotonic, so setting the system clock neither shortens nor stretches a deadline.
long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// argv[0] must be a path, since execv does not search PATH. On failure _exit skips the exit
// handlers and stdio buffers copied from the test runner.
void ExecArgv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// A new terminal's first process starts with every signal at its default and none held, whatever
// the test runner inherited (a runner started in the background of a script ignores SIGINT and
// SIGQUIT, which the tool would then rightly keep ignoring).
void DefaultSignals() {
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Runs in the child between fork and exec. Each checked step has its own exit code (121 to 126),
// which tells a failed setup from a failed exec (127). The user changes last, because the steps
// before may need root's rights.
void ApplySetup(const ChildSetup& setup) {
  DefaultSignals();
  if (!setup.directory.empty() && chdir(setup.directory.c_str()) != 0) _exit(126);
  if (setup.stdin_fd >= 0) dup2(setup.stdin_fd, 0);
  if (setup.stdout_fd >= 0) dup2(setup.stdout_fd, 1);
  for (auto [resource, value] : setup.limits) {
    rlimit l{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    setrlimit(resource, &l);
  }
  if (setup.processor >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(setup.processor, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(121);
  }
  if (!setup.control_group.empty()) {
    const std::string procs = setup.control_group + "/cgroup.procs";
    const int fd = open(procs.c_str(), O_WRONLY);
    const std::string pid = std::to_string(getpid());
    if (fd < 0 || write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) _exit(123);
    close(fd);
  }
  // Supplementary groups, then group, then user: once setuid has given up root, the other two
  // calls would be refused.
  if (setup.uid >= 0 && !setup.groups.empty() &&
      setgroups(setup.groups.size(), setup.groups.data()) != 0)
    _exit(122);
  if (setup.uid >= 0 && (setgid(setup.uid) != 0 || setuid(setup.uid) != 0)) _exit(125);
}

}  // namespace

PtyProcess::~PtyProcess() {
  // A child already waited for is left alone: its pid may belong to another process by now.
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

void PtyProcess::Start(const std::function<void()>& exec_child, const ChildSetup& setup) {
  termios mode{};
  cfmakeraw(&mode);
  // A user's terminal: line editing, echo, signal keys and "\n" shown as "\r\n".
  mode.c_iflag = ICRNL | IXON | IUTF8;
  mode.c_oflag = OPOST | ONLCR;
  mode.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
  mode.c_cflag = CS8 | CREAD;
  cfsetspeed(&mode, B38400);
  // Zero disables a control character on Linux, so only the keys set below act.
  for (int k = 0; k < NCCS; ++k) mode.c_cc[k] = 0;
  mode.c_cc[VINTR] = 3;
  mode.c_cc[VQUIT] = 28;
  mode.c_cc[VERASE] = 127;
  mode.c_cc[VKILL] = 21;
  mode.c_cc[VEOF] = 4;
  mode.c_cc[VSUSP] = 26;
  mode.c_cc[VSTART] = 17;  // Ctrl+Q and Ctrl+S, the flow control IXON turns on
  mode.c_cc[VSTOP] = 19;
  mode.c_cc[VMIN] = 1;
  winsize size{24, setup.columns, 0, 0};
  if (openpty(&master_, &slave_, nullptr, &mode, &size) != 0)
    throw std::runtime_error("openpty failed");
  // Taken before the child exists, so it is the mode the child finds, however fast it starts.
  tcgetattr(slave_, &initial_mode_);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // With the child's copy closed, the test holds the only master, and closing that one hangs the
    // terminal up.
    close(master_);
    // Puts the terminal on descriptors 0 to 2, so it must come before the setup redirects any of
    // them.
    if (login_tty(slave_) != 0) _exit(124);
    ApplySetup(setup);
    exec_child();
    _exit(127);
  }
}

void PtyProcess::StartProgram(const std::vector<std::string>& argv, const ChildSetup& setup) {
  Start([&] { ExecArgv(argv); }, setup);
}

void PtyProcess::StartFunction(const std::function<int()>& body, const ChildSetup& setup) {
  Start([&] { _exit(body()); }, setup);
}

// True only if bytes arrived. False means none came this time, not that the child has ended;
// callers look at ended_ for that.
bool PtyProcess::ReadSome(int timeout_ms) {
  if (master_ < 0) {
    // Hung up: nothing more to read, only the end to wait for.
    if (!ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    if (!ended_ && timeout_ms > 0) usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    return false;
  }
  pollfd p{master_, POLLIN, 0};
  const int r = poll(&p, 1, timeout_ms);
  if (r > 0 && (p.revents & POLLIN)) {
    char buffer[65536];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) {
      screen_.append(buffer, static_cast<size_t>(n));
      return true;
    }
  }
  // The test's own open slave keeps the master from reporting an end when the child exits, so the
  // end is learned from waitpid.
  if (!ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
  return false;
}

// Searches everything since the start, so text shown earlier matches at once. The bytes are raw: a
// line end is "\r\n" here.
bool PtyProcess::WaitFor(const std::string& text, int timeout_ms) {
  const long end = NowMs() + timeout_ms;
  while (screen_.find(text) == std::string::npos) {
    if (NowMs() > end) return false;
    if (!ReadSome(20) && ended_) {
      // The child may have written between the last empty poll and its end, so the rest is read
      // before giving up.
      while (ReadSome(0)) {
      }
      return screen_.find(text) != std::string::npos;
    }
  }
  return true;
}

bool PtyProcess::WaitForRawMode(int timeout_ms) {
  return WaitForLocalFlagsOff(ECHO | ICANON | ISIG, timeout_ms);
}

bool PtyProcess::WaitForEchoOff(int timeout_ms) { return WaitForLocalFlagsOff(ECHO, timeout_ms); }

// Needs all the given flags off at once. It keeps reading meanwhile, so that a child with much to
// print can reach the mode change.
bool PtyProcess::WaitForLocalFlagsOff(tcflag_t flags, int timeout_ms) {
  const long end = NowMs() + timeout_ms;
  while (NowMs() <= end) {
    if (!(Mode().c_lflag & flags)) return true;
    ReadSome(10);
    if (ended_) return false;
  }
  return false;
}

void PtyProcess::Type(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = write(master_, bytes.data() + done, bytes.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
}

void PtyProcess::Signal(int sig) { kill(pid_, sig); }

void PtyProcess::StopOutput() { tcflow(slave_, TCOOFF); }
void PtyProcess::StartOutput() { tcflow(slave_, TCOON); }

void PtyProcess::HangUp() {
  close(master_);
  // Makes ReadSome only wait for the child, and keeps the destructor from closing the descriptor
  // twice.
  master_ = -1;
}

size_t PtyProcess::Resize(unsigned short columns) {
  while (ReadSome(0)) {
  }
  winsize size{24, columns, 0, 0};
  ioctl(master_, TIOCSWINSZ, &size);
  return screen_.size();
}

int PtyProcess::Finish(int timeout_ms) {
  const long end = NowMs() + timeout_ms;
  while (!ended_) {
    if (NowMs() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      ended_ = true;
      // status_ still holds its initial -1 here, so a later call returns -1 as well.
      return -1;
    }
    ReadSome(20);
  }
  while (ReadSome(0)) {
  }
  return status_;
}

size_t PtyProcess::PendingInput() const {
  int n = 0;
  if (ioctl(slave_, TIOCINQ, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

termios PtyProcess::Mode() const {
  termios m{};
  tcgetattr(slave_, &m);
  return m;
}

// Drops only a "\r" directly before "\n": "a\r\n" gives "a\n", "1%\r2%" stays whole, and "\r\r\n"
// gives "\r\n".
std::string PtyProcess::Screen() const {
  std::string s;
  for (size_t k = 0; k < screen_.size(); ++k) {
    if (screen_[k] == '\r' && k + 1 < screen_.size() && screen_[k + 1] == '\n') continue;
    s += screen_[k];
  }
  return s;
}

int RunWithoutTerminal(const std::vector<std::string>& argv, const std::string& directory,
                       std::string* output) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal from here on
    DefaultSignals();
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
    ExecArgv(argv);
  }
  // While the test held a write end itself, the read loop below would never see the end of the
  // output.
  close(pipefd[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buffer, sizeof buffer)) > 0) output->append(buffer, n);
  close(pipefd[0]);
  int status = 0;
  // Waited for only after the pipe is drained: a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  return status;
}

int ToolStatus(int wait_status) {
  // Tested first, since the macros would read -1 as exit code 255. Otherwise signal 9 gives 1009,
  // exit code 3 gives 3 and 255 gives -1.
  if (wait_status == -1) return -1000;
  if (WIFSIGNALED(wait_status)) return 1000 + WTERMSIG(wait_status);
  return static_cast<signed char>(WEXITSTATUS(wait_status));
}

}  // namespace kelvaro::test
