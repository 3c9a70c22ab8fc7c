// The streamed run on the real binary: a file is encrypted as it was at the end of its read (one
// that grows or shrinks meanwhile, one that reports size 0 but has content), a restore that fails
// only in its last piece publishes nothing after most of the output was written, a signal in the
// middle of a streamed write leaves nothing, and a file far larger than the memory the run may
// use goes through exactly; a long run on a terminal reports its progress and leaves no trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "container/file_header.h"
#include "terminal_screen.h"
#include "test_data.h"
#include "tool_harness.h"

namespace kelvaro {
namespace {

using test::Plain;
using test::PtyProcess;
using test::ReadFile;
using test::RunTool;
using test::TempDir;
using test::ToolRun;
using test::WriteFile;
using Names = std::vector<std::string>;

uint32_t UnpackedSizeOf(const std::string& container) {
  const auto* p = reinterpret_cast<const uint8_t*>(container.data() + HeaderOffset::UnpackedSize);
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Encrypts f while change() runs beside it, then decrypts; returns what came back.
std::string EncryptWhile(const TempDir& dir, const std::function<void()>& change) {
  PtyProcess p;
  test::ChildSetup setup;
  setup.directory = dir.Path();
  p.StartProgram({KELVARO_BINARY, "f"}, setup);
  EXPECT_TRUE(p.WaitForRawMode());
  p.Type("pw\r");
  change();
  EXPECT_EQ(test::ToolStatus(p.Finish()), 0) << Plain(p.Screen());
  const std::string container = ReadFile(dir.File("f.enc"));
  rename(dir.File("f").c_str(), dir.File("f.was").c_str());
  EXPECT_EQ(RunTool(dir, {"f.enc"}, "pw\r").status, 0);
  const std::string back = ReadFile(dir.File("f"));
  EXPECT_EQ(UnpackedSizeOf(container), back.size());
  return back;
}

TEST(Streaming, AFileThatGrowsWhileReadIsEncryptedAsItWasAtItsEnd) {
  TempDir dir;
  const std::string first = test::RandomBytes(96 << 20, 1);
  WriteFile(dir.File("f"), first);
  const std::string more = test::RandomBytes(16 << 20, 2);
  const std::string back = EncryptWhile(dir, [&] {
    std::ofstream out(dir.File("f"), std::ios::binary | std::ios::app);
    for (size_t at = 0; at < more.size(); at += 1 << 20) {
      out.write(more.data() + at, 1 << 20);
      out.flush();
    }
  });
  // Whatever the read found: the first bytes, then some of what was appended.
  ASSERT_GE(back.size(), first.size());
  EXPECT_TRUE(back.compare(0, first.size(), first) == 0);
  EXPECT_TRUE(back.compare(first.size(), std::string::npos, more, 0, back.size() - first.size()) ==
              0);
}

TEST(Streaming, AFileThatShrinksWhileReadIsEncryptedAsItWasAtItsEnd) {
  TempDir dir;
  const std::string content = test::RandomBytes(128 << 20, 3);
  WriteFile(dir.File("f"), content);
  const std::string back = EncryptWhile(dir, [&] { truncate(dir.File("f").c_str(), 8 << 20); });
  ASSERT_LE(back.size(), content.size());
  EXPECT_GE(back.size(), size_t{8} << 20);
  EXPECT_TRUE(content.compare(0, back.size(), back) == 0);
}

TEST(Streaming, AFileOfSizeZeroWithContentKeepsItsContent) {
  TempDir dir;
  symlink("/proc/self/status", dir.File("status").c_str());
  ASSERT_EQ(RunTool(dir, {"status"}, "pw\r").status, 0);
  unlink(dir.File("status").c_str());
  const auto r = RunTool(dir, {"status.enc"}, "pw\r");
  ASSERT_EQ(r.status, 0) << Plain(r.screen);
  const std::string back = ReadFile(dir.File("status"));
  EXPECT_EQ(back.rfind("Name:\tkelvaro\n", 0), 0u) << back.substr(0, 40);
  EXPECT_NE(back.find("VmRSS:"), std::string::npos);
}

TEST(Streaming, ARestoreThatFailsAtTheEndPublishesNothing) {
  TempDir dir;
  const std::string content = test::RandomBytes(40 << 20, 4);
  WriteFile(dir.File("x"), content);
  ASSERT_EQ(RunTool(dir, {"x"}, "pw\r").status, 0);
  std::string container = ReadFile(dir.File("x.enc"));
  container[container.size() - 10] ^= 0x40;  // in the last piece, after most output is written
  WriteFile(dir.File("x.enc"), container);
  WriteFile(dir.File("x"), "old");
  const auto r = RunTool(dir, {"x.enc"}, "pw\r");
  EXPECT_EQ(r.status, -4);
  EXPECT_NE(Plain(r.screen).find("Error while decomprssing data. Wrong password?"),
            std::string::npos);
  EXPECT_EQ(ReadFile(dir.File("x")), "old");
  EXPECT_EQ(dir.List(), (Names{"x", "x.enc"}));
}

TEST(Streaming, ASignalInTheMiddleOfAStreamedWriteLeavesNothing) {
  TempDir dir;
  WriteFile(dir.File("x"), test::RandomBytes(400 << 20, 5));
  ASSERT_EQ(RunTool(dir, {"x"}, "pw\r").status, 0);
  WriteFile(dir.File("x"), "old");
  for (int sig : {SIGUSR1, SIGTERM}) {
    PtyProcess p;
    test::ChildSetup setup;
    setup.directory = dir.Path();
    p.StartProgram({KELVARO_BINARY, "x.enc"}, setup);
    ASSERT_TRUE(p.WaitForRawMode());
    p.Type("pw\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    p.Signal(sig);
    const int status = p.Finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(ReadFile(dir.File("x")), "old");
    EXPECT_EQ(dir.List(), (Names{"x", "x.enc"}));
  }
}

// A memory control group of 256 MiB for the run (v2, or v1's memory controller), or "" where
// none can be made here.
std::string MakeMemoryGroup(const TempDir& dir) {
  const std::string name = "kelvaro-test-" + dir.Path().substr(dir.Path().rfind('-') + 1);
  for (const auto& [base, limit_file] :
       {std::pair<std::string, std::string>{"/sys/fs/cgroup/memory", "memory.limit_in_bytes"},
        {"/sys/fs/cgroup", "memory.max"}}) {
    const std::string group = base + "/" + name;
    if (mkdir(group.c_str(), 0755) != 0) continue;
    std::ofstream limit(group + "/" + limit_file);
    limit << (256 << 20);
    limit.close();
    if (limit) return group;
    rmdir(group.c_str());
  }
  return "";
}

TEST(Streaming, AFileSixTimesTheMemoryLimitGoesThroughExactly) {
  if (test::UnderAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more than the limit";
  TempDir dir;
  const std::string group = MakeMemoryGroup(dir);
  if (group.empty()) GTEST_SKIP() << "no memory control group can be made here (needs root)";
  const off_t size = (off_t{3} << 29) + 4321;  // 1.5 GiB: zeros and a few marks
  int fd = open(dir.File("big").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_EQ(ftruncate(fd, size), 0);
  for (off_t at = 0; at < size; at += off_t{97} << 20) ASSERT_EQ(pwrite(fd, "mark", 4, at), 4);
  close(fd);
  test::ChildSetup setup;
  setup.control_group = group;
  ToolRun r = RunTool(dir, {"big"}, "pw\r", setup);
  ASSERT_EQ(r.status, 0) << Plain(r.screen);
  rename(dir.File("big").c_str(), dir.File("big.was").c_str());
  r = RunTool(dir, {"big.enc"}, "pw\r", setup);
  ASSERT_EQ(r.status, 0) << Plain(r.screen);
  EXPECT_EQ(system(("cmp -s " + dir.File("big") + " " + dir.File("big.was")).c_str()), 0);
  rmdir(group.c_str());
}

// A long run on a terminal shows a progress line below the prompt and leaves no trace of it; a
// short run and a run whose output is not a terminal never show one.
TEST(Streaming, ProgressOnLongRunsOnlyAndNoTraceOfIt) {
  TempDir dir;
  const off_t size = off_t{3} << 30;  // zeros: quick to read, long enough to report on
  int fd = open(dir.File("big").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
  WriteFile(dir.File("small"), "a few bytes");
  const std::string line_mark = " GB of 3.2 GB";
  {
    const ToolRun r = RunTool(dir, {"big"}, "pw\r");
    ASSERT_EQ(r.status, 0) << Plain(r.screen);
    const std::string raw = r.screen;
    EXPECT_NE(raw.find(line_mark), std::string::npos) << "no progress line on a long run";
    const std::string shown = test::Rendered(raw);
    EXPECT_EQ(shown.find(line_mark), std::string::npos) << shown;
    // The last line is the closed prompt: nothing follows it, as without a report.
    const size_t prompt = shown.rfind("Enter password: ");
    ASSERT_NE(prompt, std::string::npos);
    EXPECT_EQ(shown.substr(prompt + 16).find('\n'), shown.size() - prompt - 17) << shown;
  }
  const ToolRun r = RunTool(dir, {"small"}, "pw\r");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.screen.find("%  "), std::string::npos) << r.screen;
  unlink(dir.File("big.enc").c_str());
  const std::string out = dir.File("screen");
  const int screen_fd = open(out.c_str(), O_CREAT | O_WRONLY, 0600);
  test::ChildSetup setup;
  setup.stdout_fd = screen_fd;
  EXPECT_EQ(RunTool(dir, {"big"}, "pw\r", setup).status, 0);
  close(screen_fd);
  const std::string plain = ReadFile(out);
  EXPECT_EQ(plain.find(line_mark), std::string::npos) << plain;
  EXPECT_NE(plain.find("Enter password: "), std::string::npos);
}

}  // namespace
}  // namespace kelvaro
