// What a hostile or unlucky user can do around a run, tried on the real binary under a real
// pseudo-terminal (through an interactive shell with job control where the case needs one): keys
// typed past the kept password, closed standard descriptors, stopping and killing a job at the
// prompt, core dumps, every terminating signal, output names the file system refuses, and control
// characters in file names. Each case checks the screen, the status, every file left in the
// directory (hidden ones included) and the terminal's mode afterwards.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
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

bool Raw(const termios& m) { return !(m.c_lflag & (ECHO | ICANON)); }

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The pid of the running kelvaro whose parent is parent, or -1.
pid_t FindTool(pid_t parent, int timeout_ms = 10000) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (DIR* d = opendir("/proc")) {
      while (dirent* e = readdir(d)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        const std::string name = line.substr(line.find('(') + 1, close - line.find('(') - 1);
        if (ppid == parent && name == "kelvaro") {
          closedir(d);
          return pid;
        }
      }
      closedir(d);
    }
    Sleep(10);
  }
  return -1;
}

bool Ended(pid_t pid, int timeout_ms = 10000) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    if (close != std::string::npos && line[close + 2] == 'Z') return true;
    Sleep(10);
  }
  return false;
}

char State(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos ? '?' : line[close + 2];
}

bool WaitForState(pid_t pid, char state, int timeout_ms = 10000) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (State(pid) == state) return true;
    Sleep(10);
  }
  return false;
}

std::string StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  return "";
}

bool IsContainerFile(const std::string& path) {
  const std::string c = ReadFile(path);
  return c.size() > HeaderSize && c.compare(0, 8, std::string("KLV\n\x01\0\0\0", 8)) == 0;
}

// An interactive shell on a fresh pseudo-terminal, in dir, with a prompt we can wait for.
class Shell {
 public:
  Shell(const TempDir& dir, const std::vector<std::string>& argv) {
    setenv("PS1", "READY> ", 1);
    test::ChildSetup setup;
    setup.directory = dir.Path();
    p.StartProgram(argv, setup);
    EXPECT_TRUE(p.WaitFor("READY> ")) << p.Screen();
  }
  // Types a command line and waits for the shell's next prompt after it.
  void Command(const std::string& line) {
    const size_t prompts = Prompts();
    p.Type(line + "\r");
    WaitForPrompt(prompts);
  }
  // Waits until the shell has shown more than seen prompts.
  bool WaitForPrompt(size_t seen, int timeout_ms = 20000) {
    for (int waited = 0; waited < timeout_ms && Prompts() <= seen; waited += 10)
      p.WaitFor("\x01never", 10);
    return Prompts() > seen;
  }
  size_t Prompts() const {
    size_t n = 0;
    for (size_t at = 0; (at = p.RawScreen().find("READY> ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  PtyProcess p;
};

// Starts kelvaro f from the shell and stops it (SIGTSTP) once it waits for the password; returns
// its pid once the shell has its prompt back, or -1.
pid_t StopAtThePrompt(Shell& sh) {
  const size_t prompts = sh.Prompts();
  sh.p.Type(std::string(KELVARO_BINARY) + " f\r");
  if (!sh.p.WaitForRawMode()) return -1;
  const pid_t tool = FindTool(sh.p.Pid());
  if (tool <= 0) return -1;
  kill(tool, SIGTSTP);
  if (!WaitForState(tool, 'T') || !sh.WaitForPrompt(prompts)) return -1;
  return tool;
}

const std::vector<std::vector<std::string>> JobControlShells = {
    {"/bin/dash", "-i"}, {"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"}};

TEST(Hardening, KeysPastTheKeptPasswordNeverReachTheShell) {
  for (const auto& shell : JobControlShells) {
    SCOPED_TRACE(shell[0]);
    TempDir dir;
    WriteFile(dir.File("f"), "secret text");
    Shell sh(dir, shell);
    const size_t prompts = sh.Prompts();
    sh.p.Type(std::string(KELVARO_BINARY) + " f\r");
    ASSERT_TRUE(sh.p.WaitForRawMode());
    const std::string k64(64, 'p');
    sh.p.Type(k64 + "RET-xyz\r");
    ASSERT_TRUE(sh.WaitForPrompt(prompts));
    sh.Command("echo status=$?");
    const std::string screen = Plain(sh.p.Screen());
    EXPECT_NE(screen.find("status=0"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("RET-xyz"), std::string::npos) << screen;
    EXPECT_TRUE(IsContainerFile(dir.File("f.enc")));
    EXPECT_EQ(dir.List(), (Names{"f", "f.enc"}));
  }
}

TEST(Hardening, ClosedStandardDescriptorsNeverReceiveTheScreen) {
  TempDir dir;
  const std::string content = "the protected text\n";
  WriteFile(dir.File("f"), content);
  const std::string bin = KELVARO_BINARY;
  for (const std::string& file : {std::string("f"), std::string("f.enc")}) {
    SCOPED_TRACE(file);
    if (file == "f.enc") unlink(dir.File("f").c_str());
    PtyProcess p;
    test::ChildSetup setup;
    setup.directory = dir.Path();
    p.StartProgram({"/bin/sh", "-c", "exec " + bin + " " + file + " <&- >&-"}, setup);
    ASSERT_TRUE(p.WaitForRawMode());
    p.Type("pw\r");
    EXPECT_EQ(test::ToolStatus(p.Finish()), 0);
  }
  EXPECT_EQ(ReadFile(dir.File("f")), content);
  EXPECT_TRUE(IsContainerFile(dir.File("f.enc")));
  EXPECT_EQ(dir.List(), (Names{"f", "f.enc"}));
}

// Ctrl+Z in raw mode is a key, so the job is stopped as another terminal would stop it.
TEST(Hardening, StoppedAtThePromptTheTerminalIsTheShells) {
  for (const auto& shell : JobControlShells) {
    SCOPED_TRACE(shell[0]);
    TempDir dir;
    WriteFile(dir.File("f"), "secret text");
    Shell sh(dir, shell);
    const termios cooked = sh.p.Mode();
    const pid_t tool = StopAtThePrompt(sh);
    ASSERT_GT(tool, 0);
    Sleep(100);
    EXPECT_FALSE(Raw(sh.p.Mode())) << "the shell must get echo and line editing back";
    // Back in the foreground the entry goes on, raw and masked.
    sh.p.Type("fg\r");
    for (int k = 0; k < 500 && !Raw(sh.p.Mode()); ++k) Sleep(10);
    EXPECT_TRUE(Raw(sh.p.Mode()));
    const size_t before = sh.p.RawScreen().size();
    sh.p.Type("hidden-password\r");
    ASSERT_TRUE(Ended(tool, 20000));
    sh.Command("echo status=$?");
    EXPECT_EQ(sh.p.RawScreen().find("hidden-password", before), std::string::npos);
    EXPECT_NE(Plain(sh.p.Screen()).find("status=0"), std::string::npos) << Plain(sh.p.Screen());
    EXPECT_TRUE(SameMode(cooked, sh.p.Mode()));
    EXPECT_TRUE(IsContainerFile(dir.File("f.enc")));
    EXPECT_EQ(dir.List(), (Names{"f", "f.enc"}));
  }
}

TEST(Hardening, SigtermEndsAJobStoppedAtThePrompt) {
  for (const auto& shell : JobControlShells) {
    SCOPED_TRACE(shell[0]);
    TempDir dir;
    WriteFile(dir.File("f"), "secret text");
    WriteFile(dir.File("f.enc"), "old");
    Shell sh(dir, shell);
    const termios cooked = sh.p.Mode();
    const pid_t tool = StopAtThePrompt(sh);
    ASSERT_GT(tool, 0);
    // As the shell's kill does for a stopped job: the signal, then SIGCONT, in the background.
    kill(tool, SIGTERM);
    kill(tool, SIGCONT);
    EXPECT_TRUE(Ended(tool, 10000)) << "state " << State(tool);
    sh.Command("true");
    EXPECT_TRUE(SameMode(cooked, sh.p.Mode()));
    EXPECT_EQ(ReadFile(dir.File("f.enc")), "old");
    EXPECT_EQ(dir.List(), (Names{"f", "f.enc"}));
  }
}

TEST(Hardening, NoCoreDumpAndSecretsLockedInMemory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as nobody";
  TempDir dir;
  chmod(dir.Path().c_str(), 0777);
  const std::string bin = test::CopyOfBinary(dir);
  WriteFile(dir.File("f"), "secret text");
  chmod(dir.File("f").c_str(), 0666);
  PtyProcess p;
  test::ChildSetup setup;
  setup.directory = dir.Path();
  setup.uid = 65534;
  p.StartProgram({"/bin/sh", "-c", "ulimit -c unlimited 2>/dev/null; exec " + bin + " f"}, setup);
  ASSERT_TRUE(p.WaitForRawMode());
  p.Type("typed-secret");
  Sleep(100);
  const pid_t tool = p.Pid();  // the shell execs the tool
  const int locked_kb = std::atoi(StatusField(tool, "VmLck").c_str());
  if (!test::UnderAddressSanitizer) {
    EXPECT_GT(locked_kb, 0);
  }
  std::ifstream limits("/proc/" + std::to_string(tool) + "/limits");
  std::string all((std::istreambuf_iterator<char>(limits)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("Max core file size        0                    0"), std::string::npos) << all;
  struct stat st;
  ASSERT_EQ(stat(("/proc/" + std::to_string(tool) + "/status").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "a dumpable process's /proc files are owned by its user";
  p.Signal(SIGQUIT);
  const int status = p.Finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT && !WCOREDUMP(status));
  EXPECT_EQ(dir.List(), (Names{"f", "kelvaro"}));
}

TEST(Hardening, EveryTerminatingSignalCleansUp) {
  TempDir dir;
  WriteFile(dir.File("f"), test::RandomBytes(3 << 20, 8));
  WriteFile(dir.File("f.enc"), "old");
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGABRT, SIGPWR}) {
    SCOPED_TRACE(sig);
    PtyProcess p;
    test::ChildSetup setup;
    setup.directory = dir.Path();
    p.StartProgram({KELVARO_BINARY, "f"}, setup);
    ASSERT_TRUE(p.WaitForRawMode());
    p.Signal(sig);
    const int status = p.Finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(SameMode(p.InitialMode(), p.Mode()));
    EXPECT_EQ(ReadFile(dir.File("f.enc")), "old");
    EXPECT_EQ(dir.List(), (Names{"f", "f.enc"}));
  }
}

TEST(Hardening, OutputsTheFileSystemWouldRefuseAreFoundBeforeThePassword) {
  {
    TempDir dir;
    const std::string name(252, 'n');  // the output name is 256 bytes, one past NAME_MAX
    WriteFile(dir.File(name), "data");
    const auto r = RunTool(dir, {name}, "pw\r");
    EXPECT_EQ(r.status, -3);
    EXPECT_FALSE(r.asked_password);
    EXPECT_NE(Plain(r.screen).find("Cannot create " + name + ".enc\n"), std::string::npos);
    EXPECT_EQ(dir.List(), (Names{name}));
  }
  if (geteuid() != 0) GTEST_SKIP() << "the sticky-directory case needs root to set up";
  TempDir dir;
  chmod(dir.Path().c_str(), 01777);  // like /tmp: owned by root, sticky
  const std::string bin = test::CopyOfBinary(dir);
  WriteFile(dir.File("f"), "data");
  WriteFile(dir.File("f.enc"), "someone else's");
  chown(dir.File("f").c_str(), 65534, 65534);
  chown(dir.File("f.enc").c_str(), 1, 1);  // daemon's: nobody may not replace it here
  test::ChildSetup setup;
  setup.uid = 65534;
  const test::ToolRun r = test::RunToolAt(bin, dir, {"f"}, "pw\r", setup);
  EXPECT_EQ(r.status, -3);
  EXPECT_FALSE(r.asked_password);
  EXPECT_NE(Plain(r.screen).find("Cannot create f.enc\n"), std::string::npos) << r.screen;
  EXPECT_EQ(ReadFile(dir.File("f.enc")), "someone else's");
  EXPECT_EQ(dir.List(), (Names{"f", "f.enc", "kelvaro"}));
}

TEST(Hardening, ControlCharactersInNamesAreShownAsQuestionMarks) {
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"a\x9b"
       "31mb",
       "a?31mb"},  // a raw C1 byte (CSI)
      {"a\xc2\x9b"
       "31mb",
       "a?31mb"},                      // the same control as UTF-8
      {"a\x1b[31mb", "a?[31mb"},       // C0
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // ordinary UTF-8 stays
      {"\xe9t\xe9", "\xe9t\xe9"},      // Latin-1 letters outside C1 stay
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto r = RunTool(dir, {c.name}, std::nullopt);
    EXPECT_EQ(r.status, -2);
    EXPECT_NE(r.screen.find("\nCannot open " + c.shown + "\n"), std::string::npos) << c.shown;
    EXPECT_EQ(r.screen.find('\x9b'), std::string::npos);
    EXPECT_EQ(r.screen.find("\xc2\x9b"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvaro
