// Power losses at every step of a run. The real binary runs on passthrough_fs, the suite's FUSE
// file system, which counts every call that changes the disk and, after the k-th, keeps nothing
// more; for every k the three states a disk may then hold are examined: only what was synced;
// every name as it was, with only the synced data (a rename that reached the disk before its
// data); everything. In each the input must be untouched, the output name must hold the old
// output or the whole new one (or nothing, where there was none), and nothing outside the
// output's directory may change; after a run that succeeded the new output must be there whole
// even in the first. A temporary name a crash leaves is allowed and reported. Every layout runs
// on a mount with unnamed files (O_TMPFILE) and on one without, where the output has a temporary
// name from the start.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "container/file_header.h"
#include "test_data.h"
#include "tool_harness.h"

namespace kelvaro {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// What a tree holds: every file, directory and symbolic link below its root, by relative path.
struct Item {
  char Kind = 0;     // 'f', 'd' or 'l'
  std::string Data;  // a file's bytes, a link's target
  mode_t Mode = 0;
  uid_t Owner = 0;
  bool operator==(const Item&) const = default;
};
using Tree = std::map<std::string, Item>;

void ReadTreeInto(const std::string& root, const std::string& rel, Tree& tree) {
  DIR* dir = opendir((root + "/" + rel).c_str());
  if (dir == nullptr) return;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    const std::string full = root + "/" + path;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    Item item;
    item.Mode = st.st_mode & 07777;
    item.Owner = st.st_uid;
    if (S_ISDIR(st.st_mode)) {
      item.Kind = 'd';
      ReadTreeInto(root, path, tree);
    } else if (S_ISLNK(st.st_mode)) {
      item.Kind = 'l';
      char target[4096];
      const ssize_t n = readlink(full.c_str(), target, sizeof target);
      if (n > 0) item.Data.assign(target, static_cast<size_t>(n));
    } else {
      item.Kind = 'f';
      item.Data = ReadFile(full);
    }
    tree[path] = item;
  }
  closedir(dir);
}

Tree ReadTree(const std::string& root) {
  Tree tree;
  ReadTreeInto(root, "", tree);
  return tree;
}

void WriteTree(const std::string& root, const Tree& tree) {
  for (const auto& [path, item] : tree) {
    const std::string full = root + "/" + path;
    if (item.Kind == 'd') mkdir(full.c_str(), 0700);
    if (item.Kind == 'l') {
      EXPECT_EQ(symlink(item.Data.c_str(), full.c_str()), 0);
    }
    if (item.Kind == 'f') WriteFile(full, item.Data);
    if (item.Kind != 'l') {
      EXPECT_EQ(chown(full.c_str(), item.Owner, item.Owner), 0);
      chmod(full.c_str(), item.Mode);
    }
  }
}

// Why FUSE cannot be used here, or "" when it can.
std::string FuseUnusable() {
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "/dev/fuse cannot be opened: " + std::string(std::strerror(errno));
  close(fd);
  TempDir dir;
  mkdir(dir.File("b").c_str(), 0700);
  mkdir(dir.File("m").c_str(), 0700);
  test::TestFileSystem probe(dir.File("b"), dir.File("m"), {});
  if (!probe.Ok()) return "passthrough_fs cannot mount: " + probe.Error();
  return "";
}

const std::string Password = "pw";
const std::string OldOutput =
    "the previous output, which must survive whole or be replaced whole\n";

// A user who may write into the output's directory but not read it (a drop box, mode 0733).
constexpr uid_t Nobody = 65534;

struct Case {
  const char* name;
  bool decrypting;
  bool existing;         // an older output is in place
  bool elsewhere;        // the input is in another directory, named beside the output by a link
  bool drop_box;         // the output's directory is a drop box and the run is Nobody's
  bool unnamed = false;  // the file system has unnamed files (O_TMPFILE)
};

const Case Layouts[] = {
    {"EncryptNew", false, false, false, false},
    {"EncryptOverAnOutput", false, true, false, false},
    {"EncryptNewInputElsewhere", false, false, true, false},
    {"EncryptOverAnOutputInputElsewhere", false, true, true, false},
    {"DecryptNew", true, false, false, false},
    {"DecryptOverAnOutput", true, true, false, false},
    {"DecryptNewInputElsewhere", true, false, true, false},
    {"DecryptOverAnOutputInputElsewhere", true, true, true, false},
    {"EncryptNewIntoADropBox", false, false, false, true},
};

// Every layout on a file system with unnamed files, and on one without (the temporary-name way).
std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (bool unnamed : {true, false}) {
    for (Case c : Layouts) {
      c.unnamed = unnamed;
      cases.push_back(c);
    }
  }
  return cases;
}

std::string NameOf(const Case& c) {
  return std::string(c.name) + (c.unnamed ? "_Unnamed" : "_TemporaryName");
}

void PrintTo(const Case& c, std::ostream* os) { *os << NameOf(c); }

// The plain text: 5 MiB, which FUSE's writes of up to 1 MiB carry in several, and a container of
// it in two; with zeros in the middle and at the end, which the restore leaves as holes, giving
// the file its length only as it commits it.
const std::string& Plain() {
  static const std::string plain = [] {
    std::string p = test::WordText(size_t{5} << 20, 36);
    std::fill(p.begin() + (size_t{2} << 20), p.begin() + (size_t{5} << 19), '\0');
    std::fill(p.end() - (size_t{640} << 10) - 123, p.end(), '\0');
    return p;
  }();
  return plain;
}

// A container of Plain made by the binary, on an ordinary file system.
const std::string& Container() {
  static const std::string container = [] {
    TempDir dir;
    WriteFile(dir.File("x"), Plain());
    EXPECT_EQ(test::RunTool(dir, {"x"}, Password + "\r").status, 0);
    return ReadFile(dir.File("x.enc"));
  }();
  return container;
}

// True when data is a whole container of Plain under Password, by zlib's reading of its stream:
// exactly Plain, and the stream ends with the file.
bool WholeContainer(const std::string& data) { return test::RestoresTo(data, Password, Plain()); }

// The names of one case: the input as typed, where the input really is, and the output.
struct Names {
  std::string typed, input, output;
};

Names NamesOf(const Case& c) {
  const std::string base = c.decrypting ? "x.enc" : "x";
  Names n;
  n.typed = "out/" + base;
  n.input = c.elsewhere ? "in/" + base : n.typed;
  n.output = c.decrypting ? "out/x" : "out/x.enc";
  return n;
}

// The tree a run starts on: the output's directory out/, the input's in/ where it is elsewhere,
// and a file outside both.
Tree Initial(const Case& c) {
  const Names n = NamesOf(c);
  Tree t;
  const uid_t user = c.drop_box ? Nobody : 0;
  t["out"] = {'d', "", static_cast<mode_t>(c.drop_box ? 0733 : 0755), 0};
  t["in"] = {'d', "", 0755, 0};
  t["other"] = {'d', "", 0755, 0};
  t["other/keep"] = {'f', "outside the output's directory\n", 0644, 0};
  t[n.input] = {'f', c.decrypting ? Container() : Plain(), 0640, user};
  if (c.elsewhere) t[n.typed] = {'l', "../" + n.input, 0777, 0};
  if (c.existing) t[n.output] = {'f', OldOutput, 0600, user};
  return t;
}

// What the output name may hold: the old output, the whole new one with the input's mode, or
// nothing where there was none; new_required after a run that succeeded.
std::string CheckOutput(const Case& c, const Tree& state, bool new_required) {
  const Names n = NamesOf(c);
  const auto it = state.find(n.output);
  if (it == state.end()) {
    if (new_required) return "the output is missing after a run that succeeded";
    return c.existing ? "the old output is gone, and no new one is there" : "";
  }
  const Item& out = it->second;
  if (out.Kind != 'f') return "the output name is not a file";
  const bool whole = c.decrypting ? out.Data == Plain() : WholeContainer(out.Data);
  if (whole) return out.Mode == 0640 ? "" : "the new output lacks the input's mode";
  if (c.existing && out.Data == OldOutput && !new_required) return "";
  return "the output holds " + std::to_string(out.Data.size()) +
         " bytes that are neither the old output nor the whole new one";
}

// Every rule but the output's: the input untouched, nothing changed outside the output's
// directory, and in it only temporary names beside the output (returned in leftovers).
std::string CheckRest(const Case& c, const Tree& initial, const Tree& state,
                      std::vector<std::string>& leftovers) {
  const Names n = NamesOf(c);
  std::string problems;
  for (const auto& [path, item] : initial) {
    if (path == n.output) continue;
    const auto it = state.find(path);
    if (it == state.end() || !(it->second == item)) problems += path + " changed; ";
  }
  for (const auto& [path, item] : state) {
    if (path == n.output || initial.count(path) != 0) continue;
    if (path.rfind("out/.kelvaro-", 0) == 0 && path.size() == 19) {
      const bool whole = c.decrypting ? item.Data == Plain() : WholeContainer(item.Data);
      leftovers.push_back(
          path + (whole ? " (the whole new output)"
                        : " (" + std::to_string(item.Data.size()) + " bytes, incomplete)"));
      continue;
    }
    problems += path + " appeared; ";
  }
  return problems;
}

// One run of the binary on the mount, the password typed when asked: its status and screen.
test::ToolRun RunOn(const std::string& binary, const std::string& mount, const Case& c) {
  test::PtyProcess p;
  test::ChildSetup setup;
  setup.directory = mount;
  if (c.drop_box) setup.uid = Nobody;
  p.StartProgram({binary, NamesOf(c).typed}, setup);
  if (p.WaitForRawMode(20000)) p.Type(Password + "\r");
  // A run whose disk stopped answering ends with an error; one that hangs on it is killed.
  test::ToolRun run;
  run.status = test::ToolStatus(p.Finish(60000));
  run.screen = test::Plain(p.Screen());
  return run;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class PowerLoss : public testing::TestWithParam<Case> {};

TEST_P(PowerLoss, AtAnyCallLosesNeitherTheInputNorTheOldOrNewOutput) {
  if (const std::string why = FuseUnusable(); !why.empty()) GTEST_SKIP() << why;
  const Case& c = GetParam();
  if (c.drop_box && geteuid() != 0) GTEST_SKIP() << "a run as another user needs root";
  const Tree initial = Initial(c);
  TempDir dir;
  // Another user reaches the mount and a copy of the binary only through a directory they may
  // enter; the mount lets them in.
  chmod(dir.Path().c_str(), 0755);
  const std::string binary = c.drop_box ? test::CopyOfBinary(dir) : KELVARO_BINARY;
  std::vector<std::string> options;
  if (c.drop_box) options.insert(options.end(), {"-o", "allow_other"});
  if (!c.unnamed) options.push_back("--no-tmpfile");
  const std::string mount = dir.File("mnt");
  mkdir(mount.c_str(), 0755);

  // A kernel older than FUSE's unnamed files refuses them whatever the file system says. Asked
  // on a mount of its own, since the question is a call that the runs must not count.
  {
    const std::string backing = dir.File("probe");
    mkdir(backing.c_str(), 0755);
    test::TestFileSystem fs(backing, mount, options);
    ASSERT_TRUE(fs.Ok()) << fs.Error();
    const int unnamed = open(mount.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (unnamed >= 0) close(unnamed);
    if (c.unnamed && unnamed < 0) GTEST_SKIP() << "this kernel gives FUSE no unnamed files";
    ASSERT_EQ(unnamed >= 0, c.unnamed);
  }

  // A run without a crash: every call it makes, and its output durable in every state.
  std::vector<std::string> calls;
  {
    const std::string backing = dir.File("whole");
    mkdir(backing.c_str(), 0755);
    WriteTree(backing, initial);
    std::vector<std::string> args = {"--log", dir.File("calls"), "--states",
                                     dir.File("whole-states")};
    args.insert(args.end(), options.begin(), options.end());
    test::TestFileSystem fs(backing, mount, args);
    ASSERT_TRUE(fs.Ok()) << fs.Error();

    const test::ToolRun r = RunOn(binary, mount, c);
    fs.Stop();
    // A directory that cannot be read cannot be synced: the complete output is published, but
    // the run must say that its name may not survive a crash, and fail.
    if (c.drop_box) {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.screen.find("its directory could not be synced"), std::string::npos) << r.screen;
    } else {
      ASSERT_EQ(r.status, 0) << r.screen;
    }
    calls = Lines(ReadFile(dir.File("calls")));
    for (const char* state : {"synced", "names", "all"}) {
      const Tree t = ReadTree(dir.File("whole-states/") + state);
      std::vector<std::string> leftovers;
      EXPECT_EQ(CheckOutput(c, t, r.status == 0 || std::string(state) != "synced"), "")
          << "after the run, state " << state;
      EXPECT_EQ(CheckRest(c, initial, t, leftovers), "") << "after the run, state " << state;
      EXPECT_TRUE(leftovers.empty()) << "after the run, state " << state << ": " << leftovers[0];
    }
  }
  ASSERT_GT(calls.size(), 3u);

  // A crash after each call: the calls after it fail and change nothing.
  std::vector<std::string> failures, leftovers_seen;
  for (size_t k = 0; k < calls.size(); ++k) {
    const std::string where = k == 0 ? "before the first call" : "after call " + calls[k - 1];
    const std::string run = dir.File("crash-" + std::to_string(k));
    mkdir(run.c_str(), 0755);
    const std::string backing = run + "/backing";
    mkdir(backing.c_str(), 0755);
    WriteTree(backing, initial);
    int status;
    {
      std::vector<std::string> args = {"--crash-after", std::to_string(k), "--states",
                                       run + "/states"};
      args.insert(args.end(), options.begin(), options.end());
      test::TestFileSystem fs(backing, mount, args);
      ASSERT_TRUE(fs.Ok()) << fs.Error();
      status = RunOn(binary, mount, c).status;
    }
    std::map<std::string, std::string> left;  // temporary name -> the states that hold it
    for (const char* state : {"synced", "names", "all"}) {
      const Tree t = ReadTree(run + "/states/" + state);
      std::vector<std::string> leftovers;
      std::string problem = CheckOutput(c, t, status == 0);
      problem += CheckRest(c, initial, t, leftovers);
      if (!problem.empty()) failures.push_back(where + ", state " + state + ": " + problem);
      for (const std::string& l : leftovers) left[l] += std::string(" ") + state;
    }
    for (const auto& [name, states] : left)
      leftovers_seen.push_back(where + ": " + name + " in" + states);
    if (status == 0) failures.push_back(where + ": the run succeeded on a disk that had failed");
    std::filesystem::remove_all(run);
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
  std::cout << NameOf(c) << ": " << calls.size() << " calls, a crash after each, 3 states each\n";
  for (const std::string& l : leftovers_seen) std::cout << "  temporary name left " << l << "\n";
}

INSTANTIATE_TEST_SUITE_P(Crash, PowerLoss, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& param) {
                           return NameOf(param.param);
                         });

}  // namespace
}  // namespace kelvaro
