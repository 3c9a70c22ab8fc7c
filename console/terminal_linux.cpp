#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "console/terminal.h"
#include "os/signals.h"

namespace kelvaro::console::terminal {
namespace {

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // console writes are not examined
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteString(int fd, const char* s) { WriteAll(fd, s, std::strlen(s)); }

// Writes that must never wait for the terminal (the signal path, the stop handler, the progress
// line) go through a description of the terminal of their own, opened without blocking: a
// terminal whose output is stopped (Ctrl+S) or not read would otherwise hold them, and with them
// the process, for as long as it stays so. O_NONBLOCK on the shared description would reach the
// shell too. Slots are set on the main thread only; the signal path reads them.
struct Unblocked {
  volatile sig_atomic_t of = -1;  // the descriptor this one writes to without waiting
  volatile sig_atomic_t fd = -1;  // or -1 where it could not be opened
};
Unblocked unblocked[2];

void OpenUnblocked(int fd) {
  if (fd < 0) return;
  for (const auto& u : unblocked)
    if (u.of == fd) return;
  for (auto& u : unblocked) {
    if (u.of >= 0) continue;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    u.fd = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    u.of = fd;
    return;
  }
}

void CloseUnblocked(int fd) {
  for (auto& u : unblocked) {
    if (u.of != fd) continue;
    u.of = -1;  // first: the signal path no longer takes it
    if (u.fd >= 0) close(u.fd);
    u.fd = -1;
  }
}

// One attempt that never waits: what the terminal cannot take now is skipped. Without a
// description of its own (no /proc), one write, and only when the terminal says it takes some.
// Async-signal-safe.
void WriteWithoutWaiting(int fd, const char* p, size_t n) {
  int to = -1;
  for (const auto& u : unblocked)
    if (u.of == fd) to = u.fd;
  if (to < 0) {
    pollfd ready{fd, POLLOUT, 0};
    if (poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT)) {
      while (write(fd, p, n) < 0 && errno == EINTR) {
      }
    }
    return;
  }
  while (n > 0) {
    const ssize_t w = write(to, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// State that the signal path reads; plain values written before they are needed.
volatile sig_atomic_t key_fd = -1;
// The terminal's own mode, to give back; raw mode for the entry; the same with the signal keys
// before it, so that keys typed ahead are neither shown nor changed and are read as typed at the
// prompt, while Ctrl+C still ends the run; and the terminal's own mode without echo for the rest
// of the run, so that keys typed then are never shown.
struct termios saved_mode, raw_mode, ahead_mode, quiet_mode;
enum Wanted : sig_atomic_t { NoMode, AheadMode, RawMode, QuietMode };
volatile sig_atomic_t mode_taken = 0;        // saved_mode holds the terminal's own mode
volatile sig_atomic_t mode_wanted = NoMode;  // what the terminal should be while it is ours
volatile sig_atomic_t mode_set = 0;          // and it is in that mode right now
volatile sig_atomic_t mode_lost = 0;      // stopped and continued in the background: set it again
volatile sig_atomic_t entry_stopped = 0;  // stopped during the entry: show the prompt again
std::atomic<int64_t> stopped_ns{0};       // time spent stopped by our stop handler, in total
constexpr int StopSignals[3] = {SIGTSTP, SIGTTIN, SIGTTOU};
struct sigaction previous_stop_actions[3];
volatile sig_atomic_t stop_handled[3] = {};  // our handler is installed for that signal
volatile sig_atomic_t output_fd = -1;
volatile sig_atomic_t output_title_pushed = 0;

// The progress line is drawn by its own thread. The handlers that erase it wait until a drawing
// under way is complete, and a drawing that begins after them draws nothing, so a line is never
// left up when the process stops or ends. Lock-free atomics, as a signal handler may use them.
volatile sig_atomic_t progress_fd = -1;  // where a progress line is shown now
std::atomic<pid_t> drawing{0};           // the thread that is drawing the line, or 0
std::atomic<int> progress_held{0};       // stopped or ending: draw nothing
volatile sig_atomic_t ending = 0;        // the signal path has begun: show nothing more
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<int64_t>::is_always_lock_free);

// The length of the valid UTF-8 character at p (1 to 4), or 0 when the byte there starts none:
// a raw byte of another encoding, a stray continuation, an overlong or surrogate form.
size_t Utf8Length(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[k] & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

constexpr char Reset[] = "\x1b[0m";
constexpr char EraseLine[] = "\r\x1b[K";   // to the start of the line, then clear it
constexpr char EraseBelow[] = "\r\x1b[J";  // the same, and every row below it
constexpr char TitlePush[] = "\x1b[22;0t";
constexpr char TitlePop[] = "\x1b[23;0t";

// The SGR sequence for an attribute; background 0 keeps the terminal's own background.
size_t AttributeSequence(uint8_t attribute, char out[16]) {
  // Windows attribute bits are blue 1, green 2, red 4; ANSI colour numbers are red 1, green 2,
  // blue 4.
  auto ansi = [](unsigned bits) { return (bits & 4 ? 1 : 0) | (bits & 2) | (bits & 1 ? 4 : 0); };
  const unsigned fg = attribute & 0x0F, bg = attribute >> 4;
  const unsigned fg_code = (fg & 8 ? 90 : 30) + ansi(fg);
  const unsigned bg_code = bg == 0 ? 49 : (bg & 8 ? 100 : 40) + ansi(bg);
  size_t n = 0;
  auto put_number = [&](unsigned v) {
    if (v >= 100) out[n++] = static_cast<char>('0' + v / 100);
    out[n++] = static_cast<char>('0' + v / 10 % 10);
    out[n++] = static_cast<char>('0' + v % 10);
  };
  out[n++] = '\x1b';
  out[n++] = '[';
  put_number(fg_code);
  out[n++] = ';';
  put_number(bg_code);
  out[n++] = 'm';
  return n;
}

// Keeps SIGTTOU out while the mode is put back: from a background process group the change would
// otherwise stop the process instead of being made, and the signal path must never stop.
class NoTtouStop {
 public:
  NoTtouStop() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~NoTtouStop() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

bool InForeground(int fd) { return tcgetpgrp(fd) == getpgrp(); }

void InstallStopHandlers();

// The wait for a drawing to end, and its end: a futex on drawing, which a signal handler may
// wait on (a drawing never waits for the terminal, so it ends within a few system calls).
static_assert(sizeof(std::atomic<pid_t>) == sizeof(int));
int* DrawingWord() { return reinterpret_cast<int*>(&drawing); }

void WaitForDrawing() {
  const pid_t self = gettid();
  for (pid_t d; (d = drawing.load()) != 0 && d != self;)
    syscall(SYS_futex, DrawingWord(), FUTEX_WAIT_PRIVATE, d, nullptr, nullptr, 0);
}

void EndDrawing() {
  drawing.store(0);
  syscall(SYS_futex, DrawingWord(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Keeps the progress line from being drawn and erases it if it is up, without waiting for the
// terminal; waits for a drawing under way on another thread (the drawing thread holds the stop
// and ending signals while it draws).
void TakeDownProgress() {
  progress_held.store(1);
  WaitForDrawing();
  if (progress_fd >= 0) WriteWithoutWaiting(progress_fd, EraseBelow, sizeof EraseBelow - 1);
  progress_fd = -1;
}

const termios& WantedMode() {
  switch (mode_wanted) {
    case AheadMode:
      return ahead_mode;
    case RawMode:
      return raw_mode;
    default:
      return quiet_mode;
  }
}

// The terminal's own mode back, and the keys typed while it was ours (and not yet read) thrown
// away, so that none reaches the shell. Async-signal-safe.
void GiveBackMode() {
  tcflush(key_fd, TCIFLUSH);
  tcsetattr(key_fd, TCSANOW, &saved_mode);
  mode_set = 0;
}

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Stopped at the prompt (another terminal, a background read) or during the run (Ctrl+Z): the
// progress line is erased and the terminal gets its own mode back while we are stopped; our mode
// comes back when we go on in the foreground, as readpassphrase(3) does.
void OnStop(int sig) {
  const int saved_errno = errno;
  TakeDownProgress();            // first: the drawing thread may be setting the mode again
  if (mode_set) GiveBackMode();  // SIGTTOU is held while this handler runs
  const int64_t stopped_at = MonotonicNs();
  os::RaiseByDefault(sig);  // stops here until SIGCONT
  stopped_ns.fetch_add(MonotonicNs() - stopped_at);
  InstallStopHandlers();
  if (mode_wanted != NoMode) {
    // Continued in the foreground the entry goes on at once; in the background the next read
    // sets raw mode itself, where the terminal stops us until we are brought to the foreground,
    // and the run's mode comes back with the next progress update in the foreground.
    mode_set = 1;
    if (!InForeground(key_fd) || tcsetattr(key_fd, TCSANOW, &WantedMode()) != 0) {
      mode_set = 0;
      mode_lost = 1;
    }
    if (mode_wanted == RawMode) entry_stopped = 1;
  }
  if (!ending) progress_held.store(0);  // the next update draws again, in the foreground only
  errno = saved_errno;
}

void InstallStopHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  for (int s : StopSignals) sigaddset(&sa.sa_mask, s);
  // No SA_RESTART: a read waiting for a key returns, and sees whether raw mode must be set again.
  for (int k = 0; k < 3; ++k)
    if (stop_handled[k]) sigaction(StopSignals[k], &sa, nullptr);
}

// Our stop handler from now on, except for a stop signal that was ignored when we started (a
// shell without job control): it stays ignored.
void TakeStopSignals() {
  for (int k = 0; k < 3; ++k) {
    if (stop_handled[k]) continue;
    sigaction(StopSignals[k], nullptr, &previous_stop_actions[k]);
    stop_handled[k] = previous_stop_actions[k].sa_handler != SIG_IGN;
  }
  InstallStopHandlers();
}

void GiveBackStopSignals() {
  for (int k = 0; k < 3; ++k) {
    if (!stop_handled[k]) continue;
    stop_handled[k] = 0;
    sigaction(StopSignals[k], &previous_stop_actions[k], nullptr);
  }
}

// Raw mode, once the terminal is ours: from the background the change stops us (SIGTTOU) until
// we are in the foreground, after which the call fails with EINTR and is made again.
bool SetRawMode() {
  for (;;) {
    // In the foreground, noted before the change, so that a stop right after it puts the saved
    // mode back; in the background the terminal is the shell's, and a stop must leave it alone.
    mode_set = InForeground(key_fd) ? 1 : 0;
    if (tcsetattr(key_fd, TCSANOW, &raw_mode) == 0) {
      mode_set = 1;
      return true;
    }
    if (errno != EINTR) {
      mode_set = 0;
      return false;
    }
  }
}

// The terminal's mode as it is once we are in the foreground: the mode to give back, and the
// raw mode made from it. A background process sees the shell's own mode (line editing may have
// it in a raw mode of its own), so setting the same mode again first waits for the foreground.
bool TakeMode() {
  for (;;) {
    struct termios mode;
    if (tcgetattr(key_fd, &mode) != 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (tcsetattr(key_fd, TCSANOW, &mode) != 0) {
      if (errno == EINTR) continue;  // stopped in the background, now continued
      return false;
    }
    saved_mode = mode;
    mode.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    mode.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    mode.c_cflag &= ~(CSIZE | PARENB);
    mode.c_cflag |= CS8;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    raw_mode = mode;
    ahead_mode = raw_mode;
    ahead_mode.c_lflag |= saved_mode.c_lflag & ISIG;
    // After the entry: the terminal's own mode, signal keys and all, without echo.
    quiet_mode = saved_mode;
    quiet_mode.c_lflag &= ~(ECHO | ECHONL);
    mode_taken = 1;
    return true;
  }
}

// Holds the stop signals and those that end the process in the calling thread.
class DrawingSignalsHeld {
 public:
  DrawingSignalsHeld() {
    sigset_t set;
    sigfillset(&set);
    for (int s : {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS}) sigdelset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~DrawingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

void SetColour(int fd, uint8_t attribute) {
  char seq[16];
  WriteAll(fd, seq, AttributeSequence(attribute, seq));
}

void ResetColour(int fd) { WriteString(fd, Reset); }
void PushTitle(int fd) { WriteString(fd, TitlePush); }
void PopTitle(int fd) { WriteString(fd, TitlePop); }

void SetTitle(int fd, const char* title) {
  WriteString(fd, "\x1b]0;");
  WriteText(fd, title, std::strlen(title));
  WriteString(fd, "\x07");
}

void WriteText(int fd, const char* text, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  char buffer[512];
  size_t used = 0;
  for (size_t k = 0; k < n;) {
    const size_t length = Utf8Length(p + k, n - k);
    const unsigned char c = p[k];
    // C0 controls but line feed and tab, DEL, and C1 controls both as raw bytes and encoded
    // (U+0080 to U+009F): each becomes one '?'.
    const bool control = (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F ||
                         (length == 0 && c >= 0x80 && c < 0xA0) ||
                         (length == 2 && c == 0xC2 && p[k + 1] < 0xA0);
    const size_t take = length == 0 ? 1 : length;
    if (control) {
      buffer[used++] = '?';
    } else {
      std::memcpy(buffer + used, p + k, take);
      used += take;
    }
    k += take;
    if (used + 4 > sizeof buffer) {
      WriteAll(fd, buffer, used);
      used = 0;
    }
  }
  WriteAll(fd, buffer, used);
}

uint64_t ClockSeed() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

int Columns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void ClearLine(int fd) { WriteString(fd, EraseLine); }

void ShowProgress(int fd, const char* text, uint64_t stopped) {
  const DrawingSignalsHeld held;  // their handlers wait for this drawing: never run them here
  drawing.store(gettid());
  // The stop handler counts the stop before it lets lines be drawn again.
  if (!progress_held.load() && !ending && StoppedNanoseconds() == stopped && InForeground(fd)) {
    if (progress_fd < 0) TakeStopSignals();
    // Continued in the background and brought to the foreground since: echo off again.
    if (mode_lost && mode_wanted == QuietMode && InForeground(key_fd) &&
        tcsetattr(key_fd, TCSANOW, &quiet_mode) == 0) {
      mode_set = 1;
      mode_lost = 0;
    }
    // One write, so that the line is drawn whole or not at all when the process stops; in the
    // terminal's own colours. The cursor is left at the start of the line: a terminal that
    // re-wraps the line when it is narrowed keeps the cursor on its first row, and erasing from
    // there down takes all of its rows, on any terminal.
    char line[256];
    std::memcpy(line, EraseBelow, sizeof EraseBelow - 1);
    size_t n = sizeof EraseBelow - 1;
    std::memcpy(line + n, Reset, sizeof Reset - 1);
    n += sizeof Reset - 1;
    const size_t length = std::min(std::strlen(text), sizeof line - n - 1);  // our own plain text
    std::memcpy(line + n, text, length);
    n += length;
    line[n++] = '\r';
    // Never waiting: a stopped terminal skips lines, and the handlers that wait for this drawing
    // are never held by the terminal.
    WriteWithoutWaiting(fd, line, n);
    progress_fd = fd;
  }
  EndDrawing();
}

void EraseProgress(int fd) {
  if (progress_fd >= 0) WriteString(fd, EraseBelow);
  progress_fd = -1;
  if (key_fd < 0) GiveBackStopSignals();
}

uint64_t StoppedNanoseconds() { return static_cast<uint64_t>(stopped_ns.load()); }

void NoteOutputInUse(int fd, bool title_pushed) {
  OpenUnblocked(fd);
  output_title_pushed = title_pushed ? 1 : 0;
  output_fd = fd;
}

namespace {

bool OpenKeyTerminal() {
  if (key_fd >= 0) return true;
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  key_fd = fd;
  return true;
}

}  // namespace

void KeySourceAhead() {
  // In the background the keys typed go to the shell, and the terminal is the shell's: it is
  // left alone, and Open waits for the foreground as ever.
  if (!OpenKeyTerminal() || mode_taken || !InForeground(key_fd)) return;
  TakeStopSignals();
  if (!TakeMode()) return;
  mode_wanted = AheadMode;
  mode_set = 1;  // noted first: a stop from here on puts the saved mode back
  int r;
  while ((r = tcsetattr(key_fd, TCSANOW, &ahead_mode)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    mode_set = 0;
    mode_wanted = NoMode;
  }
}

bool KeySourceOpen() {
  if (!OpenKeyTerminal()) return false;
  TakeStopSignals();
  if (!mode_taken && !TakeMode()) {
    KeySourceGiveBack();
    return false;
  }
  // From here on the signal path knows to put the saved mode back.
  mode_wanted = RawMode;
  entry_stopped = 0;
  if (!SetRawMode()) {
    KeySourceGiveBack();
    return false;
  }
  return true;
}

int KeySourceReadKey() {
  if (key_fd < 0) return -1;
  unsigned char c;
  for (;;) {
    if (mode_lost) {
      // Continued in the background: this stops us (SIGTTOU) until we are in the foreground.
      mode_lost = 0;
      if (!SetRawMode()) return -1;
      continue;
    }
    if (entry_stopped) {
      entry_stopped = 0;
      return KeySourceContinued;
    }
    const ssize_t r = read(key_fd, &c, 1);
    if (r == 1) return c;
    if (r < 0 && errno == EINTR) continue;
    return -1;  // end of input, hang-up or error
  }
}

void KeySourceClose() {
  if (key_fd < 0) return;
  NoTtouStop held;
  // Noted first: a stop from here on gives the terminal back and sets this mode when continued.
  mode_wanted = QuietMode;
  entry_stopped = 0;
  if (mode_set) {
    int r;
    while ((r = tcsetattr(key_fd, TCSANOW, &quiet_mode)) != 0 && errno == EINTR) {
    }
    if (r != 0) GiveBackMode();  // never left raw for the run
  }
}

int KeySourceTerminal() { return key_fd; }

void KeySourceGiveBack() {
  if (key_fd < 0) return;
  {
    NoTtouStop held;
    mode_wanted = NoMode;  // first: a stop in between must not set our mode again
    if (mode_set) GiveBackMode();
  }
  mode_set = 0;
  mode_lost = 0;
  entry_stopped = 0;
  mode_taken = 0;
  if (progress_fd < 0) GiveBackStopSignals();
  CloseUnblocked(key_fd);
  close(key_fd);
  key_fd = -1;
}

void RestoreAfterSignal() {
  ending = 1;
  NoTtouStop held;
  TakeDownProgress();
  mode_wanted = NoMode;
  if (mode_set && key_fd >= 0) GiveBackMode();
  mode_set = 0;
  if (output_fd >= 0) {
    WriteWithoutWaiting(output_fd, Reset, sizeof Reset - 1);
    if (output_title_pushed) WriteWithoutWaiting(output_fd, TitlePop, sizeof TitlePop - 1);
  }
}

}  // namespace kelvaro::console::terminal
