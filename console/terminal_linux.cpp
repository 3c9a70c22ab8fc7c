#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "console/terminal.h"

namespace kelvaro::terminal {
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

// State that the signal path reads; plain values written before they are needed.
volatile sig_atomic_t key_fd = -1;
struct termios saved_mode;
volatile sig_atomic_t raw_mode_active = 0;
volatile sig_atomic_t output_fd = -1;
volatile sig_atomic_t output_title_pushed = 0;

constexpr char Reset[] = "\x1b[0m";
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
  char buffer[512];
  size_t used = 0;
  for (size_t k = 0; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    const bool control = (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F;
    buffer[used++] = control ? '?' : static_cast<char>(c);
    if (used == sizeof buffer) {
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

void NoteOutputInUse(int fd, bool title_pushed) {
  output_title_pushed = title_pushed ? 1 : 0;
  output_fd = fd;
}

bool KeySourceOpen() {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct termios mode;
  if (tcgetattr(fd, &mode) != 0) {
    close(fd);
    return false;
  }
  saved_mode = mode;
  mode.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  mode.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  mode.c_cflag &= ~(CSIZE | PARENB);
  mode.c_cflag |= CS8;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  key_fd = fd;
  // From here on the signal path knows to put the saved mode back.
  raw_mode_active = 1;
  if (tcsetattr(fd, TCSANOW, &mode) != 0) {
    KeySourceClose();
    return false;
  }
  return true;
}

int KeySourceReadKey() {
  if (key_fd < 0) return -1;
  unsigned char c;
  for (;;) {
    const ssize_t r = read(key_fd, &c, 1);
    if (r == 1) return c;
    if (r < 0 && errno == EINTR) continue;
    return -1;  // end of input, hang-up or error
  }
}

void KeySourceClose() {
  if (key_fd < 0) return;
  if (raw_mode_active) tcsetattr(key_fd, TCSANOW, &saved_mode);
  raw_mode_active = 0;
  close(key_fd);
  key_fd = -1;
}

void RestoreAfterSignal() {
  if (raw_mode_active && key_fd >= 0) tcsetattr(key_fd, TCSANOW, &saved_mode);
  raw_mode_active = 0;
  if (output_fd >= 0) {
    WriteAll(output_fd, Reset, sizeof Reset - 1);
    if (output_title_pushed) WriteAll(output_fd, TitlePop, sizeof TitlePop - 1);
  }
}

}  // namespace kelvaro::terminal
