// Faults injected into real runs of the binary: a full disk, a file-size limit (short writes), an
// unwritable directory, failed file and directory syncs and kills at the naming step (strace's
// fault injection), and every terminating signal while the password is awaited, while a large
// file is being compressed and while a large restore is being written, and with the terminal's
// output stopped (Ctrl+S) at the prompt and during the run. After each, no temporary
// file may be left (but where a kill falls between the temporary name and the rename over an
// existing output), an existing output must be exactly as it was unless the new one is complete
// under its name, and the terminal must be back in its own mode and colours. A SIGKILL cannot be
// cleaned up after, but must never leave a partial file under the output name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "container/file_header.h"
#include "test_data.h"
#include "tool_harness.h"

namespace kelvaro {
namespace {

using test::Exists;
using test::Plain;
using test::PtyProcess;
using test::ReadFile;
using test::RunTool;
using test::SameMode;
using test::TempDir;
using test::WriteFile;
using Names = std::vector<std::string>;

const std::string AtExit = "\x1b[0m\x1b[23;0t";

// About 160 MB of text-like data: compressing it takes long enough to be interrupted.
void WriteLargeText(const std::string& path) {
  WriteFile(path, test::WordText(size_t{160} << 20, 5));
}

TEST(Faults, DiskFullLeavesNothingBehind) {
  TempDir dir;
  const std::string mnt = dir.File("small");
  mkdir(mnt.c_str(), 0700);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  WriteFile(mnt + "/x",
            test::RandomBytes(40000, 1));  // incompressible: the container cannot fit beside it
  WriteFile(mnt + "/x.enc", "old");
  const auto r = RunTool(dir, {"small/x"}, "pw\r");
  const Names left = [&] {
    Names n;
    for (const char* f : {"x", "x.enc"})
      if (Exists(mnt + "/" + f)) n.push_back(f);
    return n;
  }();
  const std::string old = ReadFile(mnt + "/x.enc");
  umount2(mnt.c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, -3) << Plain(r.screen);
  EXPECT_NE(r.screen.find("\x1b[91;49m\nError writing small/x.enc\n" + AtExit), std::string::npos)
      << r.screen;
  EXPECT_EQ(left, (Names{"x", "x.enc"}));
  EXPECT_EQ(old, "old");
}

TEST(Faults, FileSizeLimitGivesShortWritesAndAnError) {
  TempDir dir;
  WriteFile(dir.File("x"), test::RandomBytes(100000, 2));
  WriteFile(dir.File("x.enc"), "old");
  test::ChildSetup setup;
  setup.limits.push_back({RLIMIT_FSIZE, 10000});
  const auto r = RunTool(dir, {"x"}, "pw\r", setup);
  EXPECT_EQ(r.status, -3) << Plain(r.screen);
  EXPECT_NE(Plain(r.screen).find("\nError writing x.enc\n"), std::string::npos);
  EXPECT_EQ(ReadFile(dir.File("x.enc")), "old");
  EXPECT_EQ(dir.List(), (Names{"x", "x.enc"}));
}

TEST(Faults, UnwritableDirectory) {
  TempDir dir;
  chmod(dir.Path().c_str(), 0755);
  const std::string ro = dir.File("ro");
  mkdir(ro.c_str(), 0755);
  WriteFile(ro + "/f", "data");
  chmod((ro + "/f").c_str(), 0644);
  chmod(ro.c_str(), 0555);
  test::ChildSetup setup;
  std::string binary = KELVARO_BINARY;
  if (geteuid() == 0) {
    setup.uid = 65534;  // root writes anywhere; nobody does not
    binary = test::CopyOfBinary(dir);
  }
  const auto r = test::RunToolAt(binary, dir, {"ro/f"}, "pw\r", setup);
  EXPECT_EQ(r.status, -3) << Plain(r.screen);
  EXPECT_FALSE(r.asked_password);
  EXPECT_NE(Plain(r.screen).find("Cannot create ro/f.enc\n"), std::string::npos);
  chmod(ro.c_str(), 0755);
  EXPECT_FALSE(Exists(ro + "/f.enc"));
}

// The real binary under strace with one fault injected (strace's -e inject=...).
const std::string Strace = "/usr/bin/strace";

bool StraceWorks() {
  return system((Strace + " -o /dev/null -e trace=none true >/dev/null 2>&1").c_str()) == 0;
}

test::ToolRun RunInjected(const TempDir& dir, const std::string& injection,
                          const std::string& input) {
  std::vector<std::string> args = {"-f", "-o", "/dev/null", "-e", "inject=" + injection};
  // LeakSanitizer stops the world with ptrace, which a traced process cannot.
  if (test::UnderAddressSanitizer)
    args.insert(args.end(), {"-E", "ASAN_OPTIONS=abort_on_error=1:detect_leaks=0"});
  args.insert(args.end(), {KELVARO_BINARY, input});
  return test::RunToolAt(Strace, dir, args, "pw\r");
}

// An fsync that fails (EIO), at each of the three a commit makes: the file's, the directory's
// before the output takes its name and the directory's after. The first two keep an existing
// output exactly as it was and leave nothing; the last leaves the complete output in place and
// says that its name may not survive a crash. Both with and without an existing output (which
// the new one replaces through a temporary name or takes in one step), in both directions.
TEST(Faults, AFailedSyncKeepsTheOldOutputOrSaysTheNewOneIsComplete) {
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
  TempDir dir;
  const std::string plain = test::RandomBytes(300000, 6);
  WriteFile(dir.File("x"), plain);
  ASSERT_EQ(RunTool(dir, {"x"}, "pw\r").status, 0);
  rename(dir.File("x.enc").c_str(), dir.File("y.enc").c_str());
  const std::string container = ReadFile(dir.File("y.enc"));
  struct Case {
    const char* input;
    const char* output;
    bool existing;
    int failing;  // which fsync of the run fails
  };
  const Case cases[] = {
      {"x", "x.enc", false, 1}, {"x", "x.enc", false, 2}, {"x", "x.enc", false, 3},
      {"x", "x.enc", true, 1},  {"x", "x.enc", true, 2},  {"x", "x.enc", true, 3},
      {"y.enc", "y", true, 2},  {"y.enc", "y", true, 3},  {"y.enc", "y", false, 3},
  };
  const std::string old = "the previous output";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input << (c.existing ? " over an output" : "")
                                    << ", fsync " << c.failing << " fails");
    for (const char* f : {"x.enc", "y"}) unlink(dir.File(f).c_str());
    if (c.existing) WriteFile(dir.File(c.output), old);
    const auto r = RunInjected(dir, "fsync:error=EIO:when=" + std::to_string(c.failing), c.input);
    EXPECT_EQ(r.status, -3) << Plain(r.screen);
    const std::string error = "\x1b[91;49m\nError writing " + std::string(c.output) + "\n";
    const std::string not_synced = "\x1b[0m\x1b[91;49m" + std::string(c.output) +
                                   " is complete under its name, but its directory could not be "
                                   "synced: the name may not survive a crash\n";
    EXPECT_EQ(dir.List(), c.existing || c.failing == 3 ? (Names{"x", c.output, "y.enc"})
                                                       : (Names{"x", "y.enc"}));
    if (c.failing < 3) {
      EXPECT_NE(r.screen.find(error + AtExit), std::string::npos) << r.screen;
      if (c.existing) {
        EXPECT_TRUE(ReadFile(dir.File(c.output)) == old);
      }
      continue;
    }
    EXPECT_NE(r.screen.find(error + not_synced + AtExit), std::string::npos) << r.screen;
    const std::string now = ReadFile(dir.File(c.output));
    if (c.output == std::string("y")) {
      EXPECT_TRUE(now == plain);
    } else {
      // The nonce differs from run to run: the container is checked by restoring it.
      ASSERT_EQ(now.size(), container.size());
      rename(dir.File("x").c_str(), dir.File("x.was").c_str());
      EXPECT_EQ(RunTool(dir, {"x.enc"}, "pw\r").status, 0);
      EXPECT_TRUE(ReadFile(dir.File("x")) == plain);
      unlink(dir.File("x.was").c_str());
    }
  }
}

// SIGKILL at the naming step, injected as the call enters: where there is no output yet the
// complete file takes its name in one step (no rename at all, so a kill there cannot come) and
// nothing else is ever named; where one is replaced, a kill between the temporary name and the
// rename leaves the old output as it was and the complete new one under ".kelvaro-XXXXXX".
TEST(Faults, AKillAtTheNamingStepLeavesATemporaryNameOnlyWhereAnOutputIsReplaced) {
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
  TempDir dir;
  const std::string plain = test::RandomBytes(300000, 7);
  WriteFile(dir.File("x"), plain);
  chmod(dir.File("x").c_str(), 0640);
  ASSERT_EQ(RunTool(dir, {"x"}, "pw\r").status, 0);
  const size_t complete = ReadFile(dir.File("x.enc")).size();
  const std::string renames = "?rename,renameat,renameat2:signal=SIGKILL";
  const std::string old = "the previous output";
  struct Case {
    bool existing;
    std::string injection;
    bool killed;
    const char* left;  // what the output name holds after: "" nothing, "old" or "new"
  };
  const Case cases[] = {
      {false, "linkat:signal=SIGKILL", true, ""},
      {false, renames, false, "new"},
      {true, "linkat:signal=SIGKILL", true, "old"},
      {true, renames, true, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.existing ? "over an output, " : "") << c.injection);
    unlink(dir.File("x.enc").c_str());
    if (c.existing) WriteFile(dir.File("x.enc"), old);
    const auto r = RunInjected(dir, c.injection, "x");
    EXPECT_EQ(r.status, c.killed ? 1000 + SIGKILL : 0) << Plain(r.screen);
    Names temporary, expected = {"x"};
    for (const std::string& name : dir.List())
      if (name.rfind(".kelvaro-", 0) == 0) temporary.push_back(name);
    if (*c.left != '\0') expected.push_back("x.enc");
    expected.insert(expected.begin(), temporary.begin(), temporary.end());
    EXPECT_EQ(dir.List(), expected);
    const std::string left = c.left;
    if (left == "old") {
      EXPECT_TRUE(ReadFile(dir.File("x.enc")) == old);
    } else if (left == "new") {
      EXPECT_EQ(ReadFile(dir.File("x.enc")).size(), complete);
    }
    const bool window = c.existing && c.injection == renames;
    ASSERT_EQ(temporary.size(), window ? 1u : 0u);
    if (!window) continue;
    // The complete container, with the input's permissions already.
    struct stat st;
    ASSERT_EQ(stat(dir.File(temporary[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(complete));
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    unlink(dir.File(temporary[0]).c_str());
  }
}

// Where a run is when a terminating signal comes: encrypting x with the password entry waiting,
// encrypting x with the entry over and the pieces being compressed, or restoring x.enc with its
// output being written. Before each run the output (x.enc, or x) holds an older file.
enum class Moment { AtThePrompt, WhileCompressing, WhileRestoring };

// The signal at each moment, every one whose default would end the process: the tool must clean
// up after each and then end by the same signal.
struct SignalCase {
  Moment moment;
  std::vector<int> signals;
};
const std::vector<int> Terminating = {SIGTERM,   SIGINT,  SIGHUP,  SIGUSR1, SIGUSR2, SIGALRM,
                                      SIGVTALRM, SIGPROF, SIGXCPU, SIGABRT, SIGPWR};
const SignalCase SignalCases[] = {
    {Moment::AtThePrompt, Terminating},
    {Moment::WhileCompressing, Terminating},
    {Moment::WhileRestoring, Terminating},
};

std::string NameOf(Moment moment);

void PrintTo(const SignalCase& c, std::ostream* os) { *os << NameOf(c.moment); }

std::string NameOf(Moment moment) {
  switch (moment) {
    case Moment::AtThePrompt:
      return "AtThePrompt";
    case Moment::WhileCompressing:
      return "WhileCompressing";
    case Moment::WhileRestoring:
      return "WhileRestoring";
  }
  return "";
}

struct Interrupted {
  int wait_status = 0;
  std::string screen;
  bool mode_restored = false;
};

// Runs kelvaro on input in dir and sends sig at the moment.
Interrupted Interrupt(const TempDir& dir, const std::string& input, int sig, Moment moment) {
  PtyProcess p;
  const std::vector<std::string> argv = {KELVARO_BINARY, input};
  test::ChildSetup setup;
  setup.directory = dir.Path();
  p.StartProgram(argv, setup);
  const termios before = p.InitialMode();
  EXPECT_TRUE(p.WaitForRawMode(20000));
  if (moment != Moment::AtThePrompt) {
    p.Type("pw\r");
    // The entry is over once the mode is back; the work has begun.
    for (int k = 0; k < 2000 && !(p.Mode().c_lflag & ICANON); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Into the compression, or far enough into the restore that much output is written.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(moment == Moment::WhileCompressing ? 30 : 150));
  }
  p.Signal(sig);
  Interrupted i;
  i.wait_status = p.Finish(60000);
  i.screen = p.RawScreen();
  // Under emulation qemu reports a signal whose default dumps core (SIGABRT) on the terminal once
  // the tool has ended: that line is the emulator's, not the tool's.
  const size_t emulator = i.screen.rfind("qemu: uncaught target signal");
  if (emulator != std::string::npos) i.screen.resize(emulator);
  i.mode_restored = SameMode(before, p.Mode());
  return i;
}

class SignalsCleanUp : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalsCleanUp, AndEndTheProcessBySameSignal) {
  const SignalCase& c = GetParam();
  TempDir dir;
  const std::string old = "the previous output";
  std::string input = "x", output = "x.enc";
  if (c.moment == Moment::AtThePrompt) {
    WriteFile(dir.File("x"), test::RandomBytes(3 << 20, 8));
  } else if (c.moment == Moment::WhileCompressing) {
    WriteLargeText(dir.File("x"));
  } else {
    // 400 MiB of noise: the restore writes it for long enough to be interrupted in the middle.
    WriteFile(dir.File("x"), test::RandomBytes(400 << 20, 5));
    ASSERT_EQ(RunTool(dir, {"x"}, "pw\r").status, 0);
    input = "x.enc", output = "x";
  }
  for (int sig : c.signals) {
    SCOPED_TRACE(testing::Message() << "signal " << sig);
    WriteFile(dir.File(output), old);
    const Interrupted i = Interrupt(dir, input, sig, c.moment);
    ASSERT_TRUE(WIFSIGNALED(i.wait_status)) << "status " << i.wait_status;
    EXPECT_EQ(WTERMSIG(i.wait_status), sig);
    EXPECT_TRUE(i.mode_restored);
    ASSERT_GE(i.screen.size(), AtExit.size());
    const std::string tail = i.screen.substr(i.screen.size() - AtExit.size());
    EXPECT_EQ(tail, AtExit) << "colours and title must be restored";
    EXPECT_EQ(ReadFile(dir.File(output)), old);
    EXPECT_EQ(dir.List(), (Names{"x", "x.enc"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, SignalsCleanUp, testing::ValuesIn(SignalCases),
                         [](const testing::TestParamInfo<SignalCase>& param) {
                           return NameOf(param.param.moment);
                         });

// A sparse file of zeros: quick to read, long enough on one processor for the progress line.
void WriteZeros(const std::string& path, off_t size) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// The terminal stops taking output (Ctrl+S, or a terminal that stops reading) at a moment of the
// run, and a terminating signal comes: the tool must still end at once by that signal, with the
// terminal's mode put back, whatever it could not write. At the prompt the entry's raw mode has
// no flow control, so the terminal itself stops there; during the run Ctrl+S is typed.
enum class StoppedAt {
  ThePrompt,
  TheProgressLine,
  TheLinesErasure,
  ThePromptThenHungUp,
  TheProgressLineThenHungUp
};

struct StoppedCase {
  StoppedAt moment;
  const char* name;
  std::vector<int> signals;  // none: the hang-up is the signal
};

const StoppedCase StoppedCases[] = {
    {StoppedAt::ThePrompt, "AtThePrompt", {SIGTERM, SIGINT, SIGHUP}},
    {StoppedAt::TheProgressLine, "DuringTheProgressLine", {SIGTERM, SIGINT}},
    {StoppedAt::TheLinesErasure, "WhileTheLineIsErased", {SIGTERM}},
    {StoppedAt::ThePromptThenHungUp, "AtThePromptThenHungUp", {}},
    {StoppedAt::TheProgressLineThenHungUp, "DuringTheProgressLineThenHungUp", {}},
};

void PrintTo(const StoppedCase& c, std::ostream* os) { *os << c.name; }

class StoppedTerminal : public testing::TestWithParam<StoppedCase> {};

TEST_P(StoppedTerminal, NeverHoldsASignalBack) {
  const StoppedCase& c = GetParam();
  const bool hang_up = c.signals.empty();
  const bool at_prompt =
      c.moment == StoppedAt::ThePrompt || c.moment == StoppedAt::ThePromptThenHungUp;
  TempDir dir;
  // 3 GiB of zeros take seconds on one processor: the line shows after one.
  WriteZeros(dir.File("big"), off_t{3} << 30);
  for (int sig : hang_up ? std::vector<int>{SIGHUP} : c.signals) {
    SCOPED_TRACE(testing::Message() << "signal " << sig);
    unlink(dir.File("big.enc").c_str());
    PtyProcess p;
    test::ChildSetup setup = test::OnOneProcessor();
    setup.directory = dir.Path();
    p.StartProgram({KELVARO_BINARY, "big"}, setup);
    const termios before = p.InitialMode();
    ASSERT_TRUE(p.WaitForRawMode(20000));
    if (at_prompt) {
      p.StopOutput();
    } else {
      p.Type("pw\r");
      ASSERT_TRUE(p.WaitFor(" of 3.2 GB", 30000)) << Plain(p.Screen());
      p.Type("\x13");  // Ctrl+S: the terminal's own mode has flow control on
    }
    // Long enough for the next progress update, or the end of the work, to meet the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (c.moment == StoppedAt::TheLinesErasure) {
      // The output is complete under its name before the line is erased.
      for (int k = 0; k < 6000 && !Exists(dir.File("big.enc")); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(Exists(dir.File("big.enc")));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (hang_up)
      p.HangUp();
    else
      p.Signal(sig);
    // Dying takes no time at all; the bound only stops a run that never ends.
    const int status = p.Finish(20000);
    ASSERT_NE(status, -1) << "still running with the terminal stopped";
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    if (!hang_up) {
      EXPECT_TRUE(SameMode(before, p.Mode()));
    }
    // A run ended at the prompt leaves nothing; one ended during the work, nothing but the output
    // it may have completed already; nothing is ever left under a temporary name.
    if (at_prompt || c.moment == StoppedAt::TheLinesErasure) {
      EXPECT_EQ(dir.List(), (at_prompt ? Names{"big"} : Names{"big", "big.enc"}));
    } else {
      EXPECT_TRUE(dir.List() == Names{"big"} || dir.List() == (Names{"big", "big.enc"}))
          << testing::PrintToString(dir.List());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, StoppedTerminal, testing::ValuesIn(StoppedCases),
                         [](const testing::TestParamInfo<StoppedCase>& param) {
                           return std::string(param.param.name);
                         });

// The pending output has no name until it is complete, so a killed run leaves nothing at all:
// the output name holds the old file or the complete new one.
TEST(Faults, KillAtAnyMomentLeavesNothingBehind) {
  TempDir dir;
  WriteLargeText(dir.File("x"));
  const std::string plain = ReadFile(dir.File("x"));
  // A complete container of this input, for its length (the nonce changes only bytes).
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunTool(dir, {"x"}, "pw\r").status, 0);
  const auto encrypt_time = std::chrono::steady_clock::now() - start;
  const std::string complete = ReadFile(dir.File("x.enc"));
  WriteFile(dir.File("y.enc"), complete);
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunTool(dir, {"y.enc"}, "pw\r").status, 0);
  const auto decrypt_time = std::chrono::steady_clock::now() - start;
  const std::string old = "old contents";
  std::mt19937 rng(77);
  for (int round = 0; round < 8; ++round) {
    const bool decrypting = round % 2 == 1;
    const std::string input = decrypting ? "y.enc" : "x";
    const std::string output = decrypting ? "y" : "x.enc";
    WriteFile(dir.File(output), old);
    PtyProcess p;
    test::ChildSetup setup;
    setup.directory = dir.Path();
    p.StartProgram({KELVARO_BINARY, input}, setup);
    ASSERT_TRUE(p.WaitForRawMode(20000));
    p.Type("pw\r");
    const auto full = decrypting ? decrypt_time : encrypt_time;
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(full) *
                       static_cast<int>(rng() % 1000) / 1000;
    std::this_thread::sleep_for(delay);
    p.Signal(SIGKILL);
    p.Finish();
    const std::string now = ReadFile(dir.File(output));
    if (now != old && decrypting) {
      EXPECT_TRUE(now == plain) << "round " << round;
    } else if (now != old) {
      ASSERT_EQ(now.size(), complete.size()) << "round " << round;
      EXPECT_EQ(now.compare(0, 8, complete, 0, 8), 0);
      EXPECT_EQ(now.compare(12, HeaderSize - 12, complete, 12, HeaderSize - 12), 0);
    }
    EXPECT_EQ(dir.List(), (Names{"x", "x.enc", "y", "y.enc"})) << "round " << round;
  }
}

}  // namespace
}  // namespace kelvaro
