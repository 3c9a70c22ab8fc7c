// The masked entry on a real pseudo-terminal: which key codes are kept, that every stored key is
// answered by exactly one dark-grey decoy from the table and nothing else reaches the screen, that
// echo stays off after the entry, and that the terminal's mode is the same once it is given back.
#include "console/password.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "console/console.h"
#include "console/terminal.h"
#include "pty_harness.h"
#include "test_dir.h"

namespace kelvaro {
namespace {

using test::PtyProcess;

const std::string Prompt = "\x1b[0m\x1b[93;49mEnter password: ";
const std::string DecoyStart = "\x1b[0m\x1b[90;49m";
const std::string LineEnd = "\x1b[0m\n";

struct Entry {
  std::string kept;  // the codes in the buffer before its zero
  bool read = false;
  bool echo_off_after = false;  // after the entry: the mode from before, without echo
  bool mode_restored = false;   // given back: the mode from before
  std::string screen;           // everything from the prompt on
};

// Runs ReadPassword in a child on a pseudo-terminal, typing keys once raw mode is on (or at once).
Entry Enter(const std::string& keys, bool type_at_once = false) {
  test::TempDir dir;
  const std::string result = dir.File("result");
  PtyProcess p;
  p.StartFunction([&] {
    console::Console console("t");
    console::ActiveConsole = &console;
    termios before{}, after{}, given_back{};
    tcgetattr(0, &before);
    uint8_t buffer[65];
    std::memset(buffer, 0xEE, sizeof buffer);
    const bool read = console::ReadPassword(buffer, sizeof buffer);
    tcgetattr(0, &after);
    console::terminal::KeySourceGiveBack();
    tcgetattr(0, &given_back);
    termios quiet = before;
    quiet.c_lflag &= ~(ECHO | ECHONL);
    const bool echo_off = std::memcmp(&quiet, &after, sizeof quiet) == 0;
    const bool same = std::memcmp(&before, &given_back, sizeof before) == 0;
    const size_t n = strnlen(reinterpret_cast<char*>(buffer), sizeof buffer);
    test::WriteFile(result, std::string(read ? "1" : "0") + (echo_off ? "1" : "0") +
                                (same ? "1" : "0") +
                                std::string(reinterpret_cast<char*>(buffer), n));
    _exit(0);  // skip the console's exit-time restore, so the screen ends with the entry
    return 0;
  });
  if (type_at_once) {
    EXPECT_TRUE(p.WaitFor("Enter password: "));
  } else {
    EXPECT_TRUE(p.WaitForRawMode());
  }
  p.Type(keys);
  p.Finish();
  Entry e;
  const std::string r = test::ReadFile(result);
  if (r.size() >= 3) {
    e.read = r[0] == '1';
    e.echo_off_after = r[1] == '1';
    e.mode_restored = r[2] == '1';
    e.kept = r.substr(3);
  }
  const std::string s = p.Screen();
  const size_t at = s.find(Prompt);
  e.screen = at == std::string::npos ? "" : s.substr(at);
  return e;
}

// The number of decoys between the prompt and the closing line, or -1 if anything else shows.
int Decoys(const std::string& screen) {
  if (screen.rfind(Prompt, 0) != 0) return -1;
  size_t at = Prompt.size();
  int decoys = 0;
  while (screen.compare(at, DecoyStart.size(), DecoyStart) == 0) {
    at += DecoyStart.size();
    if (at >= screen.size() || std::strchr(console::DecoyTable, screen[at]) == nullptr) return -1;
    ++at;
    ++decoys;
  }
  return screen.substr(at) == LineEnd ? decoys : -1;
}

TEST(DecoyTable, HoldsEveryPrintableCharacterOnce) {
  ASSERT_EQ(std::strlen(console::DecoyTable), 94u);
  for (int c = 0x21; c <= 0x7e; ++c) EXPECT_NE(std::strchr(console::DecoyTable, c), nullptr) << c;
}

TEST(ReadPassword, KeepsKeysAndAnswersEachWithOneDecoy) {
  const std::string keys64(64, 'k');
  struct Case {
    const char* name;
    std::string typed, kept;
    int decoys;
  } cases[] = {
      {"Enter at once: empty password", "\r", "", 0},
      {"64 keys then Enter", keys64 + "\r", keys64, 64},
      // The keys past the 64th are answered and dropped up to Enter, so none reaches the shell.
      {"72 keys then Enter", keys64 + "RET-xyz\r", keys64, 71},
      {"Backspace, Delete, Ctrl+C and line feed are stored", "a\x7f\x08\x03\nb\r",
       "a\x7f\x08\x03\nb", 6},
      {"an arrow key is its escape sequence", "\x1b[A\r", "\x1b[A", 3},
      {"each byte of a UTF-8 character is a code", "\xc3\xa9\r", "\xc3\xa9", 2},
  };
  for (const Case& c : cases) {
    const Entry e = Enter(c.typed);
    EXPECT_TRUE(e.read) << c.name;
    EXPECT_EQ(e.kept, c.kept) << c.name;
    EXPECT_EQ(Decoys(e.screen), c.decoys) << c.name << ": " << e.screen;
    EXPECT_TRUE(e.echo_off_after) << c.name;
    EXPECT_TRUE(e.mode_restored) << c.name;
  }
}

TEST(ReadPassword, PasswordTypedInOneGoIsReadExactlyAndNotEchoed) {
  const std::string password = "correct horse battery";
  const Entry e = Enter(password + "\r", /*type_at_once=*/true);
  EXPECT_TRUE(e.read);
  EXPECT_EQ(e.kept, password);
  EXPECT_EQ(Decoys(e.screen), static_cast<int>(password.size())) << e.screen;
  EXPECT_EQ(e.screen.find("horse"), std::string::npos);
}

}  // namespace
}  // namespace kelvaro
