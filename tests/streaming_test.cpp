// The streamed run on the real binary: a file that changes while it is read (cut, grown, or cut
// and regrown to its length) is refused with nothing written, while one that reports size 0 but
// has content is read to its end; a restore that fails only in its last piece publishes nothing
// after most of the output was written (a signal in the middle of a streamed write is in the fault
// tests), and a file far larger than the memory the run may use goes through exactly; a long run
// on a terminal reports its progress and leaves no trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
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

// Returns once a change made to path from now on gets another change time than it has: the
// file system's clock (the kernel's coarse one) has moved past it.
void AfterChangeTimeOf(const std::string& path) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec ||
        (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// What the process has read so far, all its threads together (rchar of /proc/PID/io), or
// nothing where that cannot be seen (the tool makes itself undumpable: only root sees it).
std::optional<uint64_t> BytesReadBy(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return std::nullopt;
}

// The process's state letter (R, S, T, Z...), from /proc/PID/stat.
std::string StateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string number, name, state;
  stat >> number >> name >> state;
  return state;
}

// A shared mapping of a file from another process, whose pages the test dirties before the run
// opens the file: a write to a page that is dirty and mapped already changes no time stamp until
// the kernel writes it back, minutes later, unless the run had it written back at the open.
class Mapping {
 public:
  void Open(const std::string& path, size_t length) {
    Close();
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(at, MAP_FAILED);
    data_ = static_cast<char*>(at);
    length_ = length;
  }
  // 8 bytes of c at offset 100 and near the end.
  void Write(char c) {
    std::memset(data_ + 100, c, 8);
    std::memset(data_ + length_ - 4096, c, 8);
  }
  void Close() {
    if (data_ != nullptr) munmap(data_, length_);
    data_ = nullptr;
  }
  ~Mapping() { Close(); }

 private:
  char* data_ = nullptr;
  size_t length_ = 0;
};
Mapping mapping;

// Starts the tool on input in dir and returns once it waits for the password and a change made
// from now on moves the file's time stamps.
void StartAtThePrompt(PtyProcess& p, const TempDir& dir, const std::string& input) {
  test::ChildSetup setup;
  setup.directory = dir.Path();
  p.StartProgram({KELVARO_BINARY, input}, setup);
  ASSERT_TRUE(p.WaitForRawMode());
  AfterChangeTimeOf(dir.File(input));
}

// Truncating, growing, cutting and regrowing to the same length, and writing through a mapping
// whose pages were dirty before the run: at the prompt (opened and recognised, the rest not read
// yet), both directions.
struct Change {
  const char* what;
  std::function<void(const std::string&, const std::string&)> apply;  // (path, content)
  // Before the run starts, if anything.
  std::function<void(const std::string&, const std::string&)> before = nullptr;
};

const Change Changes[] = {
    {"written through a mapping that was dirty already",
     [](const std::string&, const std::string&) { mapping.Write('B'); },
     [](const std::string& path, const std::string& content) {
       mapping.Open(path, content.size());
       mapping.Write('A');
     }},
    {"truncated",
     [](const std::string& path, const std::string& content) {
       ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(content.size() / 2)), 0);
     }},
    {"grown",
     [](const std::string& path, const std::string&) {
       std::ofstream(path, std::ios::binary | std::ios::app) << "more";
     }},
    {"cut and regrown to its length",
     [](const std::string& path, const std::string& content) {
       ASSERT_EQ(truncate(path.c_str(), 1000), 0);
       std::ofstream out(path, std::ios::binary | std::ios::app);
       out << content.substr(1000);
     }},
};

// The run of the tool on input in dir, whose output name holds "old", with change made while it
// waits for the password; the input is refused as changed: the message says so, -3, the old
// output as it was and nothing else left.
void ExpectRefusedWhenChangedAtThePrompt(const TempDir& dir, const std::string& input,
                                         const std::string& output, const Change& change) {
  SCOPED_TRACE(input + " " + change.what);
  // tmpfs never writes its pages back, so a mapped page stays writable and no write through it
  // changes a time stamp: such a change cannot be seen there.
  if (change.before && test::OnTmpfs(dir.Path())) return;
  const std::string content = ReadFile(dir.File(input));
  WriteFile(dir.File(output), "old");
  if (change.before) change.before(dir.File(input), content);
  PtyProcess p;
  ASSERT_NO_FATAL_FAILURE(StartAtThePrompt(p, dir, input));
  change.apply(dir.File(input), content);
  p.Type("pw\r");
  EXPECT_EQ(test::ToolStatus(p.Finish()), -3) << Plain(p.Screen());
  EXPECT_NE(p.Screen().find("\x1b[91;49m\nFile " + input + " changed while it was read\n"),
            std::string::npos)
      << p.Screen();
  EXPECT_TRUE(ReadFile(dir.File(output)) == "old");
  Names expected = {input, output};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.List(), expected);
  mapping.Close();
  WriteFile(dir.File(input), content);
}

TEST(Streaming, AnInputThatChangesBeforeItsEndIsRefused) {
  TempDir dir;
  // 12 MiB of text begins its pieces at the prompt.
  WriteFile(dir.File("f"), test::WordText(size_t{12} << 20, 1));
  for (const Change& change : Changes)
    ExpectRefusedWhenChangedAtThePrompt(dir, "f", "f.enc", change);
  // A container cut while it is read would otherwise look like a wrong password.
  ASSERT_EQ(RunTool(dir, {"f"}, "pw\r").status, 0);
  rename(dir.File("f.enc").c_str(), dir.File("c.enc").c_str());
  unlink(dir.File("f").c_str());
  for (const Change& change : Changes)
    ExpectRefusedWhenChangedAtThePrompt(dir, "c.enc", "c", change);
}

// Changes to the file's metadata alone, at the prompt: a new mode, a second name, the access time
// or a backup tool's utime putting back the times it had. The content is one version of the file:
// the run completes, and the container holds exactly that content (read by zlib).
TEST(Streaming, AChangeToTheMetadataAloneIsNoChange) {
  struct MetadataChange {
    const char* what;
    std::function<void(const std::string&)> apply;
  };
  const MetadataChange changes[] = {
      {"chmod", [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0640), 0); }},
      {"a second name",
       [](const std::string& path) { ASSERT_EQ(link(path.c_str(), (path + "-2").c_str()), 0); }},
      {"the access time",
       [](const std::string& path) {
         const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"the same times put back",
       [](const std::string& path) {
         struct stat st;
         ASSERT_EQ(stat(path.c_str(), &st), 0);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
  };
  TempDir dir;
  const std::string content = test::WordText(size_t{12} << 20, 4);
  for (const MetadataChange& change : changes) {
    SCOPED_TRACE(change.what);
    WriteFile(dir.File("f"), content);
    unlink(dir.File("f.enc").c_str());
    unlink(dir.File("f-2").c_str());
    PtyProcess p;
    ASSERT_NO_FATAL_FAILURE(StartAtThePrompt(p, dir, "f"));
    change.apply(dir.File("f"));
    p.Type("pw\r");
    EXPECT_EQ(test::ToolStatus(p.Finish()), 0) << Plain(p.Screen());
    EXPECT_TRUE(test::RestoresTo(ReadFile(dir.File("f.enc")), "pw", content));
  }
}

// The same in the middle of the read: the run is stopped (SIGSTOP, which it cannot see) once it
// has read part of the file and before it has read all of it, the file is cut and regrown to its
// length with other bytes, and the run goes on. Length and bytes read are as at the open; only
// the modification time tells.
TEST(Streaming, AnInputCutAndRegrownInTheMiddleOfTheReadIsRefused) {
  TempDir dir;
  const std::string content = test::RandomBytes(size_t{128} << 20, 2);
  WriteFile(dir.File("f"), content);
  WriteFile(dir.File("f.enc"), "old");
  const std::string other = test::RandomBytes(content.size(), 3);
  // A fast machine may read it all before the stop: the run is tried again then.
  bool stopped_in_the_middle = false;
  for (int attempt = 0; attempt < 5 && !stopped_in_the_middle; ++attempt) {
    PtyProcess p;
    ASSERT_NO_FATAL_FAILURE(StartAtThePrompt(p, dir, "f"));
    const std::optional<uint64_t> before = BytesReadBy(p.Pid());
    if (!before) GTEST_SKIP() << "what the run reads cannot be seen here (needs root)";
    p.Type("pw\r");
    // Stopped as soon as the first piece is read (the password itself is a few bytes).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (BytesReadBy(p.Pid()).value_or(0) < *before + (size_t{1} << 20) &&
           StateOf(p.Pid()) != "Z") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the read never began";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    p.Signal(SIGSTOP);
    // Stopped once no thread of it runs, and what it has read is final then; or already ended.
    std::string state;
    while ((state = StateOf(p.Pid())) != "T" && state != "Z") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never stopped";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stopped_in_the_middle = state == "T" && BytesReadBy(p.Pid()).value_or(UINT64_MAX) <
                                                *before + content.size() - (size_t{8} << 20);
    if (stopped_in_the_middle) {
      ASSERT_EQ(truncate(dir.File("f").c_str(), 0), 0);
      WriteFile(dir.File("f"), other);
    }
    p.Signal(SIGCONT);
    const int status = test::ToolStatus(p.Finish());
    if (!stopped_in_the_middle) {
      EXPECT_EQ(status, 0);
      WriteFile(dir.File("f.enc"), "old");
      continue;
    }
    EXPECT_EQ(status, -3) << Plain(p.Screen());
    EXPECT_NE(Plain(p.Screen()).find("\nFile f changed while it was read\n"), std::string::npos);
  }
  ASSERT_TRUE(stopped_in_the_middle) << "every run read the whole file before it was stopped";
  EXPECT_TRUE(ReadFile(dir.File("f.enc")) == "old");
  EXPECT_EQ(dir.List(), (Names{"f", "f.enc"}));
}

// /proc reports no length and /sys one page for every attribute: both are read to their end.
TEST(Streaming, AFileWithoutATrueLengthKeepsItsContent) {
  struct Case {
    const char* path;
    const char* begins;  // what the restored file begins with
    bool whole;          // and is all of it
  };
  const Case cases[] = {
      {"/proc/self/status", "Name:\tkelvaro\n", false},
      {"/sys/class/net/lo/address", "00:00:00:00:00:00\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (!test::Exists(c.path)) continue;
    TempDir dir;
    symlink(c.path, dir.File("in").c_str());
    ASSERT_EQ(RunTool(dir, {"in"}, "pw\r").status, 0);
    unlink(dir.File("in").c_str());
    const auto r = RunTool(dir, {"in.enc"}, "pw\r");
    ASSERT_EQ(r.status, 0) << Plain(r.screen);
    const std::string back = ReadFile(dir.File("in"));
    if (c.whole) {
      EXPECT_EQ(back, c.begins);
    }
    EXPECT_EQ(back.rfind(c.begins, 0), 0u) << back.substr(0, 40);
  }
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

TEST(Streaming, AFileSixTimesTheMemoryLimitGoesThroughExactly) {
  if (test::UnderAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more than the limit";
  TempDir dir;
  const test::MemoryGroup group(dir, size_t{256} << 20);
  if (group.Path().empty()) GTEST_SKIP() << "no memory control group can be made here (needs root)";
  const off_t size = (off_t{3} << 29) + 4321;  // 1.5 GiB: zeros and a few marks
  int fd = open(dir.File("big").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_EQ(ftruncate(fd, size), 0);
  for (off_t at = 0; at < size; at += off_t{97} << 20) ASSERT_EQ(pwrite(fd, "mark", 4, at), 4);
  close(fd);
  test::ChildSetup setup;
  setup.control_group = group.Path();
  ToolRun r = RunTool(dir, {"big"}, "pw\r", setup);
  ASSERT_EQ(r.status, 0) << Plain(r.screen);
  rename(dir.File("big").c_str(), dir.File("big.was").c_str());
  r = RunTool(dir, {"big.enc"}, "pw\r", setup);
  ASSERT_EQ(r.status, 0) << Plain(r.screen);
  EXPECT_EQ(system(("cmp -s " + dir.File("big") + " " + dir.File("big.was")).c_str()), 0);
}

// In memory control groups of 16, 32 and 48 MiB a run either goes through with the same stream
// as without a limit, or says "Not enough memory" before the password; the kernel never has to
// end it. From 32 MiB, every run goes through.
TEST(MemoryGroups, ARunFitsTheGroupsLimitOrSaysSoBeforeThePassword) {
  if (test::UnderAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more than the limit";
  TempDir dir;
  // 224 MiB: text, every third MiB noise (pieces that pack unevenly), then zeros.
  WriteFile(dir.File("f"), test::MixedText(size_t{96} << 20, 8));
  ASSERT_EQ(truncate(dir.File("f").c_str(), off_t{224} << 20), 0);
  ASSERT_EQ(RunTool(dir, {"f"}, "pw\r").status, 0);
  ASSERT_EQ(rename(dir.File("f.enc").c_str(), dir.File("r.enc").c_str()), 0);
  const std::string stream = test::StreamOf(ReadFile(dir.File("r.enc")), "pw");
  for (size_t mib : {48, 32, 16}) {
    const test::MemoryGroup group(dir, mib << 20);
    if (group.Path().empty())
      GTEST_SKIP() << "no memory control group can be made here (needs root)";
    test::ChildSetup setup;
    setup.control_group = group.Path();
    for (const char* input : {"f", "r.enc"}) {
      const std::string output = input == std::string("f") ? "f.enc" : "r";
      const ToolRun r = RunTool(dir, {input}, "pw\r", setup);
      const std::string where = std::to_string(mib) + " MiB, " + input;
      if (r.status == -6 && mib < 32) {
        EXPECT_FALSE(r.asked_password) << where;
        EXPECT_NE(Plain(r.screen).find("Not enough memory"), std::string::npos) << where;
        EXPECT_FALSE(test::Exists(dir.File(output))) << where;
        continue;
      }
      ASSERT_EQ(r.status, 0) << where << Plain(r.screen);
      if (output == "r")
        EXPECT_EQ(system(("cmp -s " + dir.File("r") + " " + dir.File("f")).c_str()), 0) << where;
      else
        EXPECT_TRUE(test::StreamOf(ReadFile(dir.File(output)), "pw") == stream) << where;
      unlink(dir.File(output).c_str());
    }
    EXPECT_EQ(group.OomKills(), 0) << mib << " MiB";
  }
}

// A long run on a terminal shows a progress line below the prompt and leaves no trace of it; a
// short run and a run whose output is not a terminal never show one.
TEST(Streaming, ProgressOnLongRunsOnlyAndNoTraceOfIt) {
  TempDir dir;
  const off_t size = off_t{3} << 30;  // zeros on one processor: long enough to report on
  int fd = open(dir.File("big").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
  WriteFile(dir.File("small"), "a few bytes");
  const std::string line_mark = " GB of 3.2 GB";
  {
    const ToolRun r = RunTool(dir, {"big"}, "pw\r", test::OnOneProcessor());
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
  test::ChildSetup setup = test::OnOneProcessor();  // as long as the run that showed a line
  setup.stdout_fd = screen_fd;
  EXPECT_EQ(RunTool(dir, {"big"}, "pw\r", setup).status, 0);
  close(screen_fd);
  const std::string plain = ReadFile(out);
  EXPECT_EQ(plain.find(line_mark), std::string::npos) << plain;
  EXPECT_NE(plain.find("Reading input file...done"), std::string::npos);
}

}  // namespace
}  // namespace kelvaro
