// Runs a program (or a function in a child process) with a new pseudo-terminal as its
// controlling terminal, so tests see exactly the bytes a user's terminal would get and can type
// keys as a user would.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

namespace kelvaro::test {

struct ChildSetup {
  std::string directory;  // working directory ("" keeps the current one)
  int stdin_fd = -1;      // read standard input from here (a file), or -1 for the terminal
  int stdout_fd = -1;     // redirect standard output here (a file), or -1 for the terminal
  std::vector<std::pair<int, int>> limits;  // setrlimit(resource, value) in the child
  int uid = -1;                             // run as this user and group (from root), or -1
  std::vector<gid_t>
      groups;  // with uid: exactly these supplementary groups (empty: left as they are)
  std::string control_group;    // join this control group (its directory), if any
  unsigned short columns = 80;  // the terminal's width (24 rows)
  int processor = -1;           // run on this processor alone (its number), or -1 for any
};

class PtyProcess {
 public:
  PtyProcess() = default;
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  void StartProgram(const std::vector<std::string>& argv, const ChildSetup& setup = {});
  void StartFunction(const std::function<int()>& body, const ChildSetup& setup = {});

  // Reads until the screen holds text (true) or the time runs out or the child ends (false).
  bool WaitFor(const std::string& text, int timeout_ms = 10000);
  // Waits until the terminal is in raw mode (echo, canonical input and signal keys off): the
  // password entry waits.
  bool WaitForRawMode(int timeout_ms = 10000);
  // Waits until echo is off, raw mode or not.
  bool WaitForEchoOff(int timeout_ms = 10000);
  void Type(const std::string& bytes);
  void Signal(int sig);
  // Stops the terminal's output (as Ctrl+S would with flow control on, whatever the mode): the
  // child's writes wait until StartOutput.
  void StopOutput();
  void StartOutput();
  // Closes the terminal's master side, as a terminal window closed: the child's session is hung
  // up. Finish then only waits for the child.
  void HangUp();
  // Gives the terminal a new width, as a user dragging the window would (the foreground job gets
  // SIGWINCH). Returns the length of RawScreen() at that moment, everything written before it
  // having been read first.
  size_t Resize(unsigned short columns);
  pid_t Pid() const { return pid_; }
  // Reads everything until the child has ended; returns the wait status (-1 on time-out, after
  // which the child is killed). The time-out only stops a hung child: a gigabyte run under qemu on
  // a busy machine takes minutes.
  int Finish(int timeout_ms = 300000);

  // The bytes typed that no process has read yet, as the terminal counts them (while it edits
  // lines, complete lines only).
  size_t PendingInput() const;
  // The terminal's current mode, as the child sees it.
  termios Mode() const;
  // The mode the terminal had when the child started.
  const termios& InitialMode() const { return initial_mode_; }
  // Everything the child wrote to the terminal, with the terminal's "\r\n" turned back into "\n".
  std::string Screen() const;
  const std::string& RawScreen() const { return screen_; }

 private:
  void Start(const std::function<void()>& exec_child, const ChildSetup& setup);
  bool ReadSome(int timeout_ms);
  bool WaitForLocalFlagsOff(tcflag_t flags, int timeout_ms);

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::string screen_;
  termios initial_mode_{};
};

// Runs a program with no controlling terminal at all; standard output and error go to the
// returned text. Returns the wait status.
int RunWithoutTerminal(const std::vector<std::string>& argv, const std::string& directory,
                       std::string* output);

// Exit code of a wait status as the tool's signed status (255 -> -1, ...), or 1000 + signal.
int ToolStatus(int wait_status);

}  // namespace kelvaro::test
