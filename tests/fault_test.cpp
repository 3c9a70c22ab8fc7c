// Faults injected into real runs of the binary: a full disk, a file-size limit (short writes), an
// unwritable directory, and signals while the password is awaited and while a large file is being
// compressed. After each, no temporary file may be left, an existing output must be exactly as it
// was and the terminal must be back in its own mode and colours. A SIGKILL cannot be cleaned up
// after, but must never leave a partial file under the output name.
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

// Starts an encryption of x with an existing x.enc; the signal comes at the given moment.
struct Interrupted {
  int wait_status = 0;
  std::string screen;
  bool mode_restored = false;
};

enum class Moment { AtThePrompt, WhileCompressing };

Interrupted Interrupt(const TempDir& dir, int sig, Moment moment) {
  PtyProcess p;
  const std::vector<std::string> argv = {KELVARO_BINARY, "x"};
  test::ChildSetup setup;
  setup.directory = dir.Path();
  p.StartProgram(argv, setup);
  const termios before = p.InitialMode();
  EXPECT_TRUE(p.WaitForRawMode(20000));
  if (moment == Moment::WhileCompressing) {
    p.Type("pw\r");
    // The entry is over once the mode is back; the work has begun.
    for (int k = 0; k < 2000 && !(p.Mode().c_lflag & ICANON); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  p.Signal(sig);
  Interrupted i;
  i.wait_status = p.Finish(60000);
  i.screen = p.RawScreen();
  i.mode_restored = SameMode(before, p.Mode());
  return i;
}

TEST(Faults, SignalsCleanUpAndEndTheProcessBySameSignal) {
  TempDir dir;
  WriteLargeText(dir.File("x"));
  const std::string old = "the previous x.enc";
  for (Moment moment : {Moment::AtThePrompt, Moment::WhileCompressing}) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(testing::Message()
                   << (moment == Moment::AtThePrompt ? "prompt" : "compress") << " signal " << sig);
      WriteFile(dir.File("x.enc"), old);
      const Interrupted i = Interrupt(dir, sig, moment);
      ASSERT_TRUE(WIFSIGNALED(i.wait_status)) << "status " << i.wait_status;
      EXPECT_EQ(WTERMSIG(i.wait_status), sig);
      EXPECT_TRUE(i.mode_restored);
      const std::string tail = i.screen.substr(i.screen.size() - AtExit.size());
      EXPECT_EQ(tail, AtExit) << "colours and title must be restored";
      EXPECT_EQ(ReadFile(dir.File("x.enc")), old);
      EXPECT_EQ(dir.List(), (Names{"x", "x.enc"}));
    }
  }
}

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
