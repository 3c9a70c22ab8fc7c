// What a hostile or unlucky user can do around a run, tried on the real binary under a real
// pseudo-terminal (through an interactive shell with job control where the case needs one): keys
// typed past the kept password, closed standard descriptors, starting in the background, stopping
// and killing a job at the prompt, signals ignored by whoever started us, core dumps (every
// terminating signal is in the fault tests), output names the file system refuses or that are the
// input itself, the input's owner, control characters in file names, keys typed after Enter, and
// the progress line on narrow, resized (tmux re-wrapping it too) and suspended terminals, its rate
// without the time stopped. Each case checks the screen, the status, every file left in the
// directory (hidden ones included) and the terminal's mode afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "container/file_header.h"
#include "terminal_screen.h"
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

// The decoy characters, written out here independently of the code that draws them.
constexpr char DecoyTableForTest[] =
    "~!@#$%^&*()_+`1234567890-=qwertyuiop[]asdfghjkl;'\\zxcvbnm,./"
    "QWERTYUIOP{}ASDFGHJKL:\"|ZXCVBNM<>?";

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
  // setup's directory is dir's.
  Shell(const TempDir& dir, const std::vector<std::string>& argv, test::ChildSetup setup = {}) {
    setenv("PS1", "READY> ", 1);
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

// Types a password at the waiting entry of tool (encrypting f) and expects it never shown, the
// run complete with status 0, the shell's terminal mode as it was and f.enc beside f.
void TypeThePasswordAndExpectTheContainer(Shell& sh, pid_t tool, const termios& cooked,
                                          const TempDir& dir) {
  const size_t before = sh.p.RawScreen().size();
  const size_t prompts = sh.Prompts();
  sh.p.Type("hidden-password\r");
  ASSERT_TRUE(Ended(tool, 20000));
  // The shell's prompt after the job may come a moment after the job: a command typed before it
  // would take that prompt for its own.
  ASSERT_TRUE(sh.WaitForPrompt(prompts));
  sh.Command("echo status=$?");
  const std::string screen = Plain(sh.p.Screen());
  EXPECT_NE(screen.find("status=0"), std::string::npos) << screen;
  EXPECT_EQ(sh.p.RawScreen().find("hidden-password", before), std::string::npos);
  EXPECT_TRUE(SameMode(cooked, sh.p.Mode()));
  EXPECT_TRUE(IsContainerFile(dir.File("f.enc")));
  EXPECT_EQ(dir.List(), (Names{"f", "f.enc"}));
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
    TypeThePasswordAndExpectTheContainer(sh, tool, cooked, dir);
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

// Started in the background, the tool is stopped by the terminal until it is brought to the
// foreground; only then is the prompt shown and the password read, raw and masked.
TEST(Hardening, StartedInTheBackgroundThePasswordIsReadAfterFg) {
  for (const auto& shell : JobControlShells) {
    SCOPED_TRACE(shell[0]);
    TempDir dir;
    WriteFile(dir.File("f"), "secret text");
    Shell sh(dir, shell);
    const termios cooked = sh.p.Mode();
    const size_t prompts = sh.Prompts();
    sh.p.Type(std::string(KELVARO_BINARY) + " f &\r");
    const pid_t tool = FindTool(sh.p.Pid());
    ASSERT_GT(tool, 0);
    ASSERT_TRUE(WaitForState(tool, 'T')) << "state " << State(tool);
    ASSERT_TRUE(sh.WaitForPrompt(prompts));
    // The shell prompts before the job stops; fg must come once the shell has seen the stop, or
    // it takes the terminal back from the job when it does.
    bool seen = false;
    for (int k = 0; k < 50 && !seen; ++k) {
      const size_t from = sh.p.RawScreen().size();
      sh.Command("jobs");
      seen = Plain(sh.p.RawScreen().substr(from)).find("Stopped") != std::string::npos;
    }
    ASSERT_TRUE(seen) << Plain(sh.p.Screen());
    EXPECT_EQ(sh.p.Screen().find("Enter password"), std::string::npos) << "no keys can be read yet";
    sh.p.Type("fg\r");
    for (int k = 0; k < 1000 && !Raw(sh.p.Mode()); ++k) Sleep(10);
    ASSERT_TRUE(Raw(sh.p.Mode()));
    ASSERT_TRUE(sh.p.WaitFor("Enter password: ")) << Plain(sh.p.Screen());
    TypeThePasswordAndExpectTheContainer(sh, tool, cooked, dir);
  }
}

// Stopped in the middle of the entry and brought back, the prompt is shown again with one decoy
// for each key typed before, and the entry goes on: the password is all the keys, before and after.
TEST(Hardening, AfterAStopThePromptIsShownAgainAndTheEntryGoesOn) {
  for (const auto& shell : JobControlShells) {
    SCOPED_TRACE(shell[0]);
    TempDir dir;
    WriteFile(dir.File("f"), "secret text");
    Shell sh(dir, shell);
    const size_t prompts = sh.Prompts();
    sh.p.Type(std::string(KELVARO_BINARY) + " f\r");
    ASSERT_TRUE(sh.p.WaitForRawMode());
    const pid_t tool = FindTool(sh.p.Pid());
    ASSERT_GT(tool, 0);
    sh.p.Type("abc");
    Sleep(300);
    kill(tool, SIGTSTP);
    ASSERT_TRUE(WaitForState(tool, 'T'));
    ASSERT_TRUE(sh.WaitForPrompt(prompts));
    const size_t stopped = sh.Prompts();
    const size_t before = sh.p.RawScreen().size();
    sh.p.Type("fg\r");
    for (int k = 0; k < 1000 && !Raw(sh.p.Mode()); ++k) Sleep(10);
    ASSERT_TRUE(Raw(sh.p.Mode()));
    Sleep(300);
    sh.p.WaitFor("\x01never", 10);
    const std::string after = sh.p.RawScreen().substr(before);
    const size_t prompt = after.find("Enter password: ");
    ASSERT_NE(prompt, std::string::npos) << Plain(after);
    const std::string grey = "\x1b[0m\x1b[90;49m";
    std::string rest = after.substr(prompt + 16);
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(rest.compare(0, grey.size(), grey), 0) << "decoy " << k << ": " << Plain(rest);
      EXPECT_NE(std::strchr(DecoyTableForTest, rest[grey.size()]), nullptr);
      rest = rest.substr(grey.size() + 1);
    }
    EXPECT_EQ(rest, "") << "three decoys, no more";
    sh.p.Type("def\r");
    ASSERT_TRUE(Ended(tool, 20000));
    ASSERT_TRUE(sh.WaitForPrompt(stopped));  // the shell's, after the job
    sh.Command("echo status=$?");
    EXPECT_NE(Plain(sh.p.Screen()).find("status=0"), std::string::npos) << Plain(sh.p.Screen());
    unlink(dir.File("f").c_str());
    const test::ToolRun r = RunTool(dir, {"f.enc"}, "abcdef\r");
    EXPECT_EQ(r.status, 0) << Plain(r.screen);
    EXPECT_EQ(ReadFile(dir.File("f")), "secret text");
  }
}

// Whoever starts the tool may have it ignore signals (nohup's SIGHUP; SIGINT and SIGQUIT for a
// background job of a shell without job control); they must stay ignored.
TEST(Hardening, SignalsIgnoredAtTheStartStayIgnored) {
  const std::string bin = KELVARO_BINARY;
  struct Case {
    std::string command;
    bool tool_is_child;  // the tool is a child of the shell (otherwise the shell execs it)
    std::vector<int> signals;
  } cases[] = {
      {"exec nohup " + bin + " f", false, {SIGHUP}},
      {bin + " f & wait", true, {SIGINT, SIGQUIT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir dir;
    WriteFile(dir.File("f"), "secret text");
    PtyProcess p;
    test::ChildSetup setup;
    setup.directory = dir.Path();
    p.StartProgram({"/bin/sh", "-c", c.command}, setup);
    ASSERT_TRUE(p.WaitForRawMode());
    const pid_t tool = c.tool_is_child ? FindTool(p.Pid()) : p.Pid();
    ASSERT_GT(tool, 0);
    for (int sig : c.signals) kill(tool, sig);
    EXPECT_FALSE(Ended(tool, 500)) << "ended by an ignored signal";
    p.Type("pw\r");
    EXPECT_EQ(test::ToolStatus(p.Finish()), 0);
    EXPECT_TRUE(IsContainerFile(dir.File("f.enc")));
  }
}

// The output name must not be the input itself: through a symbolic link the result would replace
// the only copy. A hard link is another name, which the result replaces while the input keeps its
// own.
TEST(Hardening, AnInputThatIsItsOwnOutputIsRefusedBeforeThePassword) {
  const std::string container =
      test::CraftContainer("pw", 7, 1, 0, std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  struct Case {
    std::string input, target, link, content;
    bool symbolic, refused;
    std::string output;
  } cases[] = {
      {"x", "x.enc", "x", "data", true, true, "x.enc"},
      {"c.enc", "c.enc", "c", container, true, true, "c"},
      {"h", "h.enc", "h", "data", false, false, "h.enc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TempDir dir;
    WriteFile(dir.File(c.target), c.content);
    if (c.symbolic)
      ASSERT_EQ(symlink(c.target.c_str(), dir.File(c.link).c_str()), 0);
    else
      ASSERT_EQ(link(dir.File(c.target).c_str(), dir.File(c.link).c_str()), 0);
    const auto r = RunTool(dir, {c.input}, "pw\r");
    if (c.refused) {
      EXPECT_EQ(r.status, -3);
      EXPECT_FALSE(r.asked_password);
      EXPECT_NE(Plain(r.screen).find("Cannot create " + c.output + "\n"), std::string::npos)
          << Plain(r.screen);
      EXPECT_EQ(ReadFile(dir.File(c.target)), c.content);
    } else {
      EXPECT_EQ(r.status, 0) << Plain(r.screen);
      EXPECT_EQ(ReadFile(dir.File(c.link)), c.content);
      EXPECT_TRUE(IsContainerFile(dir.File(c.output)));
    }
    EXPECT_EQ(dir.List().size(), 2u);
  }
}

// The output gets the input's owner and group where the process may give them: all of it as root,
// the group alone where it is one of ours.
TEST(Hardening, TheOutputGetsTheInputsOwnerWhereAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
  const std::string container =
      test::CraftContainer("pw", 7, 1, 0, std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  struct Case {
    const char* what;
    std::string input, content;
    uid_t input_uid;
    gid_t input_gid;
    int run_as;  // -1: root
    std::vector<gid_t> groups;
    uid_t output_uid;
    gid_t output_gid;
  } cases[] = {
      {"root, encrypting", "f", "data", 65534, 65534, -1, {}, 65534, 65534},
      {"root, decrypting", "c.enc", container, 65534, 100, -1, {}, 65534, 100},
      {"a group of ours", "f", "data", 0, 100, 65534, {65534, 100}, 65534, 100},
      {"a group not ours", "f", "data", 0, 100, 65534, {65534}, 65534, 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    chmod(dir.Path().c_str(), 0777);
    const std::string bin = test::CopyOfBinary(dir);
    WriteFile(dir.File(c.input), c.content);
    chmod(dir.File(c.input).c_str(), 0644);
    ASSERT_EQ(chown(dir.File(c.input).c_str(), c.input_uid, c.input_gid), 0);
    test::ChildSetup setup;
    setup.uid = c.run_as;
    setup.groups = c.groups;
    const test::ToolRun r = test::RunToolAt(bin, dir, {c.input}, "pw\r", setup);
    ASSERT_EQ(r.status, 0) << Plain(r.screen);
    const std::string output = dir.File(c.input == "f" ? "f.enc" : "c");
    struct stat st;
    ASSERT_EQ(stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.output_uid);
    EXPECT_EQ(st.st_gid, c.output_gid);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

// The processes and threads a user has now, as the kernel counts them against RLIMIT_NPROC.
int ProcessesOf(uid_t uid) {
  int n = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* e = readdir(proc)) {
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string key;
    uid_t real = 0;
    int threads = 0;
    bool ours = false;
    for (std::string line; std::getline(status, line);) {
      std::istringstream in(line);
      in >> key;
      if (key == "Uid:" && in >> real) ours = real == uid;
      if (key == "Threads:") in >> threads;
    }
    if (ours) n += threads;
  }
  closedir(proc);
  return n;
}

// A limit on the user's processes (ulimit -u) that leaves the run fewer threads than the two it
// needs beside its own is said as such, before the password, not as a lack of memory; one that
// leaves two runs, with fewer threads.
TEST(Hardening, AProcessLimitTooLowForTheRunIsSaidBeforeThePassword) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  // The leak check at exit needs a thread of its own, which the limit refuses.
  if (test::UnderAddressSanitizer) GTEST_SKIP() << "under AddressSanitizer";
  // A user of this test's own: other tests run as nobody side by side, and a process of theirs
  // ending between the count and the run would leave the limit one thread too high.
  constexpr uid_t Alone = 65432;
  TempDir dir;
  chmod(dir.Path().c_str(), 0777);
  const std::string bin = test::CopyOfBinary(dir);
  const std::string content = test::WordText(size_t{12} << 20, 9);
  WriteFile(dir.File("f"), content);
  chmod(dir.File("f").c_str(), 0644);
  // The tool itself, then one thread more, then the two it needs.
  for (int more : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << more << " threads allowed");
    unlink(dir.File("f.enc").c_str());
    test::ChildSetup setup;
    setup.uid = Alone;
    setup.limits = {{RLIMIT_NPROC, ProcessesOf(Alone) + 1 + more}};
    const test::ToolRun r = test::RunToolAt(bin, dir, {"f"}, "pw\r", setup);
    if (more < 2) {
      EXPECT_EQ(r.status, -6) << Plain(r.screen);
      EXPECT_FALSE(r.asked_password);
      EXPECT_NE(Plain(r.screen).find("\nNot enough threads for the run (a limit on processes?)\n"),
                std::string::npos)
          << Plain(r.screen);
      EXPECT_EQ(dir.List(), (Names{"f", "kelvaro"}));
    } else {
      EXPECT_EQ(r.status, 0) << Plain(r.screen);
      EXPECT_TRUE(IsContainerFile(dir.File("f.enc")));
    }
  }
}

// An input whose output would land among the system's own files, /dev (the device file system
// itself), /proc or /sys, is refused as unopenable before the password: as root, kelvaro
// /dev/stdin < f would write /dev/stdin.enc into /dev. A file system mounted inside /dev for
// files, such as /dev/shm, is no such place.
TEST(Hardening, AnInputWhoseOutputWouldLandInTheSystemsTreesIsRefused) {
  TempDir dir;
  WriteFile(dir.File("f"), "some text");
  const int in = open(dir.File("f").c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  for (const std::string name : {"/dev/stdin", "/proc/self/fd/0", "/dev/fd/0"}) {
    SCOPED_TRACE(name);
    lseek(in, 0, SEEK_SET);
    test::ChildSetup setup;
    setup.stdin_fd = in;
    const test::ToolRun r = RunTool(dir, {name}, "pw\r", setup);
    EXPECT_EQ(r.status, -2) << Plain(r.screen);
    EXPECT_FALSE(r.asked_password);
    EXPECT_NE(Plain(r.screen).find("\nCannot open " + name + "\n"), std::string::npos)
        << Plain(r.screen);
    EXPECT_FALSE(Exists(name + ".enc"));
  }
  close(in);
  struct stat shm, dev;
  if (stat("/dev/shm", &shm) == 0 && stat("/dev", &dev) == 0 && shm.st_dev != dev.st_dev) {
    const std::string path = "/dev/shm/kelvaro-test-" + std::to_string(getpid());
    WriteFile(path, "some text");
    EXPECT_EQ(RunTool(dir, {path}, "pw\r").status, 0);
    EXPECT_TRUE(IsContainerFile(path + ".enc"));
    unlink(path.c_str());
    unlink((path + ".enc").c_str());
  }
}

// A sparse file of zeros: quick to read and to write, long enough to be reported on.
void WriteZeros(const std::string& path, off_t size) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// A run that goes on well after its line is first shown (a second in), so that the test can act
// on the line while it runs: held to one processor (test::OnOneProcessor).
constexpr off_t LongerRun = off_t{3} << 30;
const std::string LongerMark = " of 3.2 GB";  // in every form of the line but the shortest

// The rows after the closed prompt: the final screen is as if no progress line had been shown
// when they are all empty and no row holds any of it.
void ExpectNoTraceOfTheLine(const std::vector<std::string>& rows,
                            const std::string& mark = LongerMark) {
  size_t prompt = rows.size();
  for (size_t k = 0; k < rows.size(); ++k) {
    if (rows[k].find("Enter password: ") != std::string::npos) prompt = k;
    EXPECT_EQ(rows[k].find(mark), std::string::npos) << "row " << k << ": " << rows[k];
    EXPECT_EQ(rows[k].find("% "), std::string::npos) << "row " << k << ": " << rows[k];
  }
  ASSERT_LT(prompt, rows.size());
  for (size_t k = prompt + 1; k < rows.size(); ++k)
    EXPECT_EQ(rows[k], "") << "row " << k << " of " << rows.size();
}

// The progress line fits the terminal's width, so the carriage return and erase always clear it:
// a terminal narrower than the line, and one narrowed during the run, are left as without it.
TEST(Hardening, TheProgressLineFitsTheTerminalAndLeavesNoRows) {
  TempDir dir;
  WriteZeros(dir.File("big"), LongerRun);
  for (unsigned short columns : {30, 35, 80}) {
    SCOPED_TRACE(columns);
    unlink(dir.File("big.enc").c_str());
    test::ChildSetup setup = test::OnOneProcessor();
    setup.columns = columns;
    const test::ToolRun r = RunTool(dir, {"big"}, "pw\r", setup);
    ASSERT_EQ(r.status, 0) << Plain(r.screen);
    EXPECT_NE(r.screen.find(LongerMark), std::string::npos) << "no progress line";
    ExpectNoTraceOfTheLine(test::RenderedRows(r.screen, columns));
  }
  WriteZeros(dir.File("bigger"), LongerRun);
  for (unsigned short narrowed : {35, 33}) {
    SCOPED_TRACE(narrowed);
    PtyProcess p;
    test::ChildSetup setup = test::OnOneProcessor();
    setup.directory = dir.Path();
    p.StartProgram({KELVARO_BINARY, "bigger"}, setup);
    ASSERT_TRUE(p.WaitForRawMode());
    p.Type("pw\r");
    ASSERT_TRUE(p.WaitFor(LongerMark, 30000));
    Sleep(600);
    const size_t at = p.Resize(narrowed);
    EXPECT_EQ(test::ToolStatus(p.Finish()), 0);
    EXPECT_NE(p.RawScreen().find(LongerMark, at), std::string::npos) << "no line after the resize";
    ExpectNoTraceOfTheLine(test::RenderedRows(p.RawScreen(), 80, {{at, narrowed}}), LongerMark);
  }
}

size_t Count(const std::string& s, const std::string& what, size_t from = 0) {
  size_t n = 0;
  for (size_t at = from; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Ctrl+Z during a run: the line is erased before the job stops, so the shell's report starts on a
// clean screen, and it is drawn again once the job is back in the foreground.
TEST(Hardening, SuspendedDuringARunTheProgressLineGoesAndComesBack) {
  for (const auto& shell : JobControlShells) {
    SCOPED_TRACE(shell[0]);
    TempDir dir;
    WriteZeros(dir.File("big"), LongerRun);
    Shell sh(dir, shell, test::OnOneProcessor());
    sh.Command("stty echoctl");  // as a user's terminal shows it: "^Z"
    size_t prompts = sh.Prompts();
    sh.p.Type(std::string(KELVARO_BINARY) + " big\r");
    ASSERT_TRUE(sh.p.WaitForRawMode());
    const pid_t tool = FindTool(sh.p.Pid());
    ASSERT_GT(tool, 0);
    sh.p.Type("pw\r");
    ASSERT_TRUE(sh.p.WaitFor(LongerMark, 30000));
    sh.p.Type("\x1a");
    ASSERT_TRUE(WaitForState(tool, 'T'));
    ASSERT_TRUE(sh.WaitForPrompt(prompts));
    // Up to the shell's report of the stop, the rows below the prompt are empty but for "^Z".
    std::vector<std::string> stopped = test::RenderedRows(sh.p.RawScreen(), 80);
    const auto report = std::find_if(stopped.begin(), stopped.end(), [](const std::string& row) {
      return row.find("Stopped") != std::string::npos;
    });
    ASSERT_NE(report, stopped.end()) << test::Rendered(sh.p.RawScreen());
    stopped.erase(std::remove(stopped.begin(), report, std::string("^Z")), stopped.end());
    ExpectNoTraceOfTheLine(stopped, LongerMark);
    const size_t before = sh.p.RawScreen().size();
    prompts = sh.Prompts();
    sh.p.Type("fg\r");
    for (int k = 0; k < 1000 && Count(sh.p.RawScreen(), LongerMark, before) == 0; ++k)
      sh.p.WaitFor("\x01never", 10);
    EXPECT_GT(Count(sh.p.RawScreen(), LongerMark, before), 0u) << "not drawn again after fg";
    ASSERT_TRUE(Ended(tool, 60000));
    ASSERT_TRUE(sh.WaitForPrompt(prompts));
    sh.Command("echo status=$?");
    const std::vector<std::string> rows = test::RenderedRows(sh.p.RawScreen(), 80);
    for (size_t k = 0; k < rows.size(); ++k) {
      EXPECT_EQ(rows[k].find(LongerMark), std::string::npos) << "row " << k << ": " << rows[k];
      EXPECT_EQ(rows[k].find("% "), std::string::npos) << "row " << k << ": " << rows[k];
    }
    EXPECT_NE(Plain(sh.p.Screen()).find("status=0"), std::string::npos);
  }
}

// A container of text as zlib writes it, restored at about 1 GB/s on one processor (zeros, in
// zlib's blocks of 4 MB, now restore several times as fast, too fast for a progress line before
// the end). The stream is one flushed chunk of 4 MiB repeated: each chunk refers only to itself.
std::string SlowContainer(size_t chunks, size_t* unpacked) {
  const std::string text = test::WordText(size_t{4} << 20, 11);
  const std::vector<uint8_t> chunk = test::RawDeflateParts({{text, Z_SYNC_FLUSH}});
  std::string stream = "\x78\x9c";
  const uLong chunk_adler =
      adler32(1, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  uLong adler = 1;
  for (size_t k = 0; k < chunks; ++k) {
    stream.append(chunk.begin(), chunk.end());
    adler = adler32_combine(adler, chunk_adler, static_cast<z_off_t>(text.size()));
  }
  stream += std::string("\x03\x00", 2);  // an empty final block of fixed codes
  *unpacked = chunks * text.size();
  for (int shift = 24; shift >= 0; shift -= 8) stream += static_cast<char>(adler >> shift);
  return test::CraftContainer("pw", 9, 1, static_cast<uint32_t>(*unpacked), stream);
}

// Decrypting reads the compressed payload far ahead of the restored bytes: the report follows the
// restored bytes against the recorded size.
TEST(Hardening, DecryptionProgressFollowsTheRestoredBytes) {
  TempDir dir;
  size_t unpacked;
  WriteFile(dir.File("big.enc"), SlowContainer(384, &unpacked));
  ASSERT_EQ(unpacked, size_t{1610612736});
  const std::string mark = " of 1.6 GB";
  // On one processor the restore takes seconds even on a quiet machine.
  const test::ToolRun r = RunTool(dir, {"big.enc"}, "pw\r", test::OnOneProcessor());
  ASSERT_EQ(r.status, 0) << Plain(r.screen);
  std::vector<int> percents;
  for (size_t at = 0; (at = r.screen.find(mark, at)) != std::string::npos; ++at) {
    const size_t start = r.screen.rfind("\x1b[J\x1b[0m", at);
    ASSERT_NE(start, std::string::npos);
    percents.push_back(std::atoi(r.screen.c_str() + start + 7));
  }
  ASSERT_FALSE(percents.empty()) << "no line against the restored size";
  EXPECT_LT(percents.front(), 90) << "the first line came after a second of a longer run";
  for (size_t k = 1; k < percents.size(); ++k) EXPECT_GE(percents[k], percents[k - 1]);
}

bool WaitForPending(const PtyProcess& p, size_t bytes, int timeout_ms = 10000) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (p.PendingInput() >= bytes) return true;
    Sleep(10);
  }
  return false;
}

bool Running(pid_t pid) {
  const char state = State(pid);
  return state != 'Z' && state != '?';
}

// On a slow disk (0.2 s a read, one processor) the run takes seconds before it can ask. Nothing it
// reads delays the prompt: the pieces begun before it read their own input on the pool (the main
// thread once read their probe samples there, a dozen reads, and the prompt came 2.4 s late).
// Keys typed once the run has started, as a password typed with the command, are never shown and
// are the password as typed: their Enter ends the entry as it does at the prompt (the terminal
// once echoed them and turned that Enter into a line feed, kept as a password byte).
TEST(Hardening, KeysTypedBeforeThePromptOnASlowDiskAreNeverShownAndAreThePassword) {
  using Clock = std::chrono::steady_clock;
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("disk").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.File("slow").c_str(), 0700), 0);
  // Three pieces: as many as one processor's compressors begin before the password.
  const std::string content = test::WordText(size_t{6} << 20 | 1, 6);
  WriteFile(dir.File("disk/f"), content);
  test::TestFileSystem slow(dir.File("disk"), dir.File("slow"), {"--read-delay-ms", "200"});
  if (!slow.Ok()) GTEST_SKIP() << slow.Error();
  PtyProcess p;
  test::ChildSetup setup = test::OnOneProcessor();
  setup.directory = dir.File("slow");
  p.StartProgram({KELVARO_BINARY, "f"}, setup);
  // Echo is off from the start, before the input is even opened.
  ASSERT_TRUE(p.WaitForEchoOff());
  EXPECT_EQ(p.Screen().find("Enter password"), std::string::npos) << "the prompt came at once";
  p.Type("hunter2\r");
  ASSERT_TRUE(p.WaitFor("done", 30000));
  const auto done = Clock::now();
  ASSERT_TRUE(p.WaitFor("Enter password: ", 30000));
  // Far below a single read's delay beside what a dozen would take: nothing was read meanwhile.
  EXPECT_LT(Clock::now() - done, std::chrono::milliseconds(1000));
  EXPECT_EQ(test::ToolStatus(p.Finish()), 0) << Plain(p.Screen());
  const std::string screen = Plain(p.Screen());
  EXPECT_EQ(screen.find("hunter2"), std::string::npos) << screen;
  const size_t prompt = screen.find("Enter password: ");
  ASSERT_NE(prompt, std::string::npos);
  const std::string decoys = screen.substr(prompt + 16, screen.find('\n', prompt) - prompt - 16);
  EXPECT_EQ(decoys.size(), 7u) << "one decoy for each key of hunter2: " << decoys;
  EXPECT_TRUE(test::RestoresTo(ReadFile(dir.File("disk/f.enc")), "hunter2", content));
}

// Ctrl+Z before the prompt, while a slow disk is read: the shell gets its terminal back in its own
// mode while the job is stopped, and after fg echo is off again and the run asks and completes.
TEST(Hardening, SuspendedBeforeThePromptTheTerminalIsTheShellsUntilFg) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("disk").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.File("slow").c_str(), 0700), 0);
  WriteFile(dir.File("disk/f"), test::WordText(size_t{6} << 20 | 1, 7));
  // 0.5 s a read: the head alone keeps the run from its prompt for half a second.
  test::TestFileSystem slow(dir.File("disk"), dir.File("slow"), {"--read-delay-ms", "500"});
  if (!slow.Ok()) GTEST_SKIP() << slow.Error();
  Shell sh(dir, JobControlShells[1]);
  sh.Command("cd slow");
  const termios cooked = sh.p.Mode();
  size_t prompts = sh.Prompts();
  sh.p.Type(std::string(KELVARO_BINARY) + " f\r");
  ASSERT_TRUE(sh.p.WaitForEchoOff());
  const pid_t tool = FindTool(sh.p.Pid());
  ASSERT_GT(tool, 0);
  EXPECT_EQ(sh.p.Screen().find("Enter password"), std::string::npos) << "asked too soon to tell";
  sh.p.Type("\x1a");
  ASSERT_TRUE(WaitForState(tool, 'T'));
  ASSERT_TRUE(sh.WaitForPrompt(prompts));
  EXPECT_TRUE(SameMode(cooked, sh.p.Mode())) << "the shell's own mode while the job is stopped";
  prompts = sh.Prompts();
  sh.p.Type("fg\r");
  ASSERT_TRUE(sh.p.WaitForRawMode(30000));
  sh.p.Type("pw\r");
  ASSERT_TRUE(Ended(tool, 120000));
  ASSERT_TRUE(sh.WaitForPrompt(prompts));
  sh.Command("echo status=$?");
  EXPECT_NE(Plain(sh.p.Screen()).find("status=0"), std::string::npos) << Plain(sh.p.Screen());
  EXPECT_TRUE(SameMode(cooked, sh.p.Mode()));
  EXPECT_TRUE(IsContainerFile(dir.File("disk/f.enc")));
}

// People type a password twice out of habit. Keys typed after Enter are never echoed and never
// reach the shell, whether they come with the password in one go, while the run goes on, or are
// still pending when the job is stopped from elsewhere.
TEST(Hardening, KeysTypedAfterEnterAreNeverShownNorReadByTheShell) {
  enum class When { WithThePassword, DuringTheRun, PendingAtAStop };
  TempDir dir;
  WriteZeros(dir.File("big"), LongerRun);
  for (const auto& shell : JobControlShells) {
    for (When when : {When::WithThePassword, When::DuringTheRun, When::PendingAtAStop}) {
      SCOPED_TRACE(shell[0] + " case " + std::to_string(static_cast<int>(when)));
      unlink(dir.File("big.enc").c_str());
      Shell sh(dir, shell, test::OnOneProcessor());
      const termios cooked = sh.p.Mode();
      size_t prompts = sh.Prompts();
      sh.p.Type(std::string(KELVARO_BINARY) + " big\r");
      ASSERT_TRUE(sh.p.WaitForRawMode());
      const pid_t tool = FindTool(sh.p.Pid());
      ASSERT_GT(tool, 0);
      const std::string again = "echo second-copy-reached-the-shell";
      if (when == When::WithThePassword) {
        sh.p.Type("pw\r" + again + "\r");
      } else {
        sh.p.Type("pw\r");
        ASSERT_TRUE(sh.p.WaitFor(LongerMark, 30000)) << "tool " << State(tool) << "\n"
                                                     << test::Rendered(sh.p.RawScreen());
        sh.p.Type(again + "\r");
      }
      // The copy waits in the terminal while the run goes on: what happens to it is the tool's.
      ASSERT_TRUE(WaitForPending(sh.p, again.size() + 1));
      ASSERT_TRUE(Running(tool)) << "the run ended too soon to tell";
      if (when == When::PendingAtAStop) {
        kill(tool, SIGTSTP);  // from elsewhere: the terminal itself flushes nothing
        ASSERT_TRUE(WaitForState(tool, 'T'));
        ASSERT_TRUE(sh.WaitForPrompt(prompts));
        EXPECT_FALSE(Raw(sh.p.Mode()));
        EXPECT_TRUE(sh.p.Mode().c_lflag & ECHO) << "the shell gets its echo back while stopped";
        prompts = sh.Prompts();
        sh.p.Type("fg\r");
      }
      ASSERT_TRUE(Ended(tool, 120000));
      ASSERT_TRUE(sh.WaitForPrompt(prompts));
      sh.Command("echo status=$?");
      const std::string screen = Plain(sh.p.Screen());
      EXPECT_NE(screen.find("status=0"), std::string::npos) << screen;
      EXPECT_EQ(screen.find("second-copy"), std::string::npos) << screen;
      EXPECT_TRUE(SameMode(cooked, sh.p.Mode()));
      EXPECT_TRUE(IsContainerFile(dir.File("big.enc")));
    }
  }
}

// The parts of the last complete progress line drawn after from: done, rate (in bytes).
struct ShownLine {
  double done = 0, done_unit = 0, rate = 0, rate_unit = 0;
};

double Unit(const std::string& name) {
  for (const auto& [n, v] : std::vector<std::pair<std::string, double>>{
           {"B", 1}, {"kB", 1e3}, {"MB", 1e6}, {"GB", 1e9}, {"TB", 1e12}})
    if (name == n) return v;
  return 0;
}

bool LastLine(const std::string& raw, size_t from, ShownLine* line) {
  const std::string start = "\x1b[J\x1b[0m";
  for (size_t end = raw.size();
       (end = raw.rfind('\r', end - 1)) != std::string::npos && end > from;) {
    const size_t begin = raw.rfind(start, end);
    if (begin == std::string::npos || begin < from) return false;
    const std::string text = raw.substr(begin + start.size(), end - begin - start.size());
    int percent;
    char done_unit[8], total_unit[8], rate_unit[8];
    double total;
    if (std::sscanf(text.c_str(), "%d%%  %lf %7s of %lf %7s  %lf %7[^/]/s", &percent, &line->done,
                    done_unit, &total, total_unit, &line->rate, rate_unit) == 7) {
      line->done_unit = Unit(done_unit);
      line->rate_unit = Unit(rate_unit);
      return line->done_unit > 0 && line->rate_unit > 0;
    }
    if (end == 0) break;
  }
  return false;
}

// Ctrl+Z, a wait, fg: the rate (and the time left that follows from it) counts the time at work
// only. Shown values are rounded, so the line's done over its rate is at least the time at work
// less the rounding; that must fit in what the test saw the tool run, its stop taken out.
TEST(Hardening, TheTimeStoppedIsLeftOutOfTheRate) {
  using Clock = std::chrono::steady_clock;
  TempDir dir;
  WriteZeros(dir.File("big"), LongerRun);
  Shell sh(dir, JobControlShells[1], test::OnOneProcessor());
  size_t prompts = sh.Prompts();
  sh.p.Type(std::string(KELVARO_BINARY) + " big\r");
  ASSERT_TRUE(sh.p.WaitForRawMode());
  const pid_t tool = FindTool(sh.p.Pid());
  ASSERT_GT(tool, 0);
  const auto typed = Clock::now();  // before the tool starts its clock
  sh.p.Type("pw\r");
  ASSERT_TRUE(sh.p.WaitFor(LongerMark, 30000));
  sh.p.Type("\x1a");
  ASSERT_TRUE(WaitForState(tool, 'T'));
  const auto stopped = Clock::now();  // the tool is stopped from before this
  ASSERT_TRUE(sh.WaitForPrompt(prompts));
  Sleep(4000);  // the stop to be left out: long beside the second or so of work before it
  const size_t before = sh.p.RawScreen().size();
  prompts = sh.Prompts();
  const auto continued = Clock::now();  // to after this
  sh.p.Type("fg\r");
  ShownLine line;
  bool shown = false;
  for (int k = 0; k < 3000 && !(shown = LastLine(sh.p.RawScreen(), before, &line)); ++k)
    sh.p.WaitFor("\x01never", 10);
  const auto seen = Clock::now();
  ASSERT_TRUE(shown) << "no line with a rate after fg: " << Plain(sh.p.RawScreen().substr(before));
  const double at_work =
      std::chrono::duration<double>((seen - typed) - (continued - stopped)).count();
  const double at_least =
      (line.done - 0.05) * line.done_unit / ((line.rate + 0.05) * line.rate_unit);
  EXPECT_LE(at_least, at_work) << "the rate counts the "
                               << std::chrono::duration<double>(continued - stopped).count()
                               << " s stopped";
  ASSERT_TRUE(Ended(tool, 120000));
  ASSERT_TRUE(sh.WaitForPrompt(prompts));
}

// tmux re-wraps the rows of its window when it is narrowed, as GNOME Terminal, Konsole and kitty
// do: the progress line drawn at 80 columns becomes two rows at 33. The final screen keeps none.
TEST(Hardening, NarrowedUnderTmuxTheProgressLineLeavesNoRow) {
  TempDir dir;
  WriteZeros(dir.File("big"), LongerRun);
  ASSERT_EQ(system("command -v tmux >/dev/null"), 0) << "tmux is needed (scripts/install-deps)";
  const std::string tmux = "env -u TMUX tmux -S " + dir.File("sock") + " -f /dev/null ";
  const int processor = test::OneProcessor();
  ASSERT_GE(processor, 0);
  const std::string run = "cd " + dir.Path() + " && taskset -c " + std::to_string(processor) + " " +
                          KELVARO_BINARY + " big; echo status=$?; exec sleep 600";
  ASSERT_EQ(system((tmux + "new-session -d -x 80 -y 24 '" + run + "'").c_str()), 0);
  struct Server {
    std::string kill;
    ~Server() { (void)!system(kill.c_str()); }
  } server{tmux + "kill-server"};
  auto pane = [&] {
    std::string out;
    if (FILE* f = popen((tmux + "capture-pane -p").c_str(), "r")) {
      char buffer[4096];
      for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
      pclose(f);
    }
    return out;
  };
  auto wait_for = [&](const std::string& text, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      if (pane().find(text) != std::string::npos) return true;
      Sleep(20);
    }
    return false;
  };
  ASSERT_TRUE(wait_for("Enter password:", 20000)) << pane();  // trailing blanks are not kept
  ASSERT_EQ(system((tmux + "send-keys pw Enter").c_str()), 0);
  ASSERT_TRUE(wait_for(" s left", 30000)) << pane();  // the line at its longest, past 33 columns
  ASSERT_EQ(system((tmux + "resize-window -x 33 -y 24").c_str()), 0);
  ASSERT_TRUE(wait_for("status=", 120000)) << pane();
  std::vector<std::string> rows;
  std::istringstream lines(pane());
  for (std::string row; std::getline(lines, row);) rows.push_back(row);
  size_t prompt = rows.size();
  for (size_t k = 0; k < rows.size(); ++k) {
    if (rows[k].rfind("Enter password: ", 0) == 0) prompt = k;
    for (const char* part : {"%", " of 3.2 GB", "MB/s", " left"})
      EXPECT_EQ(rows[k].find(part), std::string::npos) << "row " << k << ": " << rows[k];
  }
  ASSERT_LT(prompt + 1, rows.size());
  EXPECT_EQ(rows[prompt + 1], "status=0");
}
}  // namespace
}  // namespace kelvaro
