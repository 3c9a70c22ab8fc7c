// What the user's terminal receives from the colour writer: the tag splitting (runs of tags are
// one tag, text before the first tag in the saved colours, a trailing tag does nothing), the SGR
// form of each attribute, and that text from outside cannot smuggle escape sequences in. Each case
// runs in a child on a real pseudo-terminal, and again with output to a file (plain text).
#include "console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pty_harness.h"
#include "test_dir.h"

namespace kelvaro {
namespace {

using test::PtyProcess;

constexpr char Begin[] = "<<", End[] = ">>";

// Prints text through a fresh Console in a child; returns what appeared between the markers.
std::string Printed(const std::function<void(console::Console&)>& print, bool to_file) {
  test::TempDir dir;
  test::ChildSetup setup;
  int file = -1;
  if (to_file) {
    file = open(dir.File("out").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    setup.stdout_fd = file;
  }
  PtyProcess p;
  p.StartFunction(
      [&] {
        console::Console console("title");
        (void)!write(1, Begin, 2);
        print(console);
        (void)!write(1, End, 2);
        _exit(0);  // no exit-time restore, so only the print itself shows
        return 0;
      },
      setup);
  p.Finish();
  if (file >= 0) close(file);
  const std::string screen = to_file ? test::ReadFile(dir.File("out")) : p.Screen();
  const size_t b = screen.find(Begin), e = screen.rfind(End);
  if (b == std::string::npos || e == std::string::npos) return "<markers missing: " + screen + ">";
  return screen.substr(b + 2, e - b - 2);
}

struct PrintCase {
  const char* name;
  std::string text;
  std::string terminal;  // expected on a terminal ("\r\n" already folded to "\n")
  std::string plain;     // expected in a file
};

const std::string R = "\x1b[0m";  // the saved attribute: the terminal's own colours

const PrintCase PrintCases[] = {
    {"no tag: saved colours", "abc", R + "abc", "abc"},
    {"empty text applies the saved colours", "", R, ""},
    {"a lone tag leaves its colour in force", "\x17\x0c", R + "\x1b[91;49m", ""},
    {"two tags in a row",
     "\x17\x0c\x17\x0e"
     "abc",
     R + "\x1b[91;49m\x1b[93;49m"
         "abc",
     "abc"},
    {"a run of tag bytes is one tag",
     "\x17\x17\x0c"
     "abc",
     R + "\x1b[91;49m"
         "abc",
     "abc"},
    {"a trailing tag does nothing", "abc\x17", R + "abc", "abc"},
    {"line feed before the first tag", "\n\x17\x0bKel", R + "\n\x1b[96;49mKel", "\nKel"},
    {"green, cyan, dark grey",
     "\x17\x02g\x17\x03"
     "c\x17\x08"
     "d",
     R + "\x1b[32;49mg\x1b[36;49m"
         "c\x1b[90;49m"
         "d",
     "gcd"},
    {"backgrounds",
     "\x17\x1f"
     "a\x17\x9c"
     "b",
     R + "\x1b[97;44ma\x1b[91;104mb", "ab"},
    {"control bytes are shown as ?",
     "a\x1b]0;x\x07"
     "b\x7f\tc\n",
     R + "a?]0;x?b?\tc\n", "a?]0;x?b?\tc\n"},
};

TEST(ConsolePrint, SplitsTagsIntoColours) {
  for (const PrintCase& c : PrintCases) {
    auto print = [&](console::Console& console) { console.Print(c.text.c_str()); };
    EXPECT_EQ(Printed(print, false), c.terminal) << c.name;
    EXPECT_EQ(Printed(print, true), c.plain) << c.name;
  }
}

TEST(ConsolePrintf, TagInAValueActsAsATag) {
  auto print = [](console::Console& console) { console.Printf("\x17\x02%s!", "x\x17\x0cy"); };
  EXPECT_EQ(Printed(print, false), R + "\x1b[32;49mx\x1b[91;49my!");
}

TEST(ConsolePrintf, CutsAfter1023Characters) {
  const std::string long_text(3000, 'a');
  auto print = [&](console::Console& console) { console.Printf("%s%d", long_text.c_str(), 7); };
  EXPECT_EQ(Printed(print, true), std::string(1023, 'a'));
}

TEST(Console, TitleAndColoursComeBackAtExit) {
  PtyProcess p;
  p.StartFunction([] {
    static console::Console console("Kelvaro title");
    console.Print(
        "\x17\x0c"
        "red");
    exit(0);  // runs the destructor
    return 0;
  });
  p.Finish();
  const std::string s = p.Screen();
  EXPECT_EQ(s.rfind("\x1b[22;0t\x1b]0;Kelvaro title\x07", 0), 0u) << s;
  const std::string tail = "red\x1b[0m\x1b[23;0t";
  ASSERT_GE(s.size(), tail.size());
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
}

}  // namespace
}  // namespace kelvaro
