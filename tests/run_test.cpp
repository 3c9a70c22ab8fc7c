// The real kelvaro binary on a real pseudo-terminal: what the user sees (texts and colours), the
// exit status, and which files exist afterwards with which bytes. A failed run must leave no
// file behind and an existing output exactly as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "container/file_header.h"
#include "test_data.h"
#include "tool_harness.h"

namespace kelvaro {
namespace {

using test::Exists;
using test::Plain;
using test::ReadFile;
using test::RunTool;
using test::TempDir;
using test::ToolRun;
using test::WriteFile;
using Names = std::vector<std::string>;

// The decoy characters, written out here independently of the code that draws them.
constexpr char DecoyTableForTest[] =
    "~!@#$%^&*()_+`1234567890-=qwertyuiop[]asdfghjkl;'\\zxcvbnm,./"
    "QWERTYUIOP{}ASDFGHJKL:\"|ZXCVBNM<>?";

// The first sequence saves the terminal's title and the second sets a new one. AtExit restores the
// saved title, so a run that printed only one of the two would leave the user's window renamed.
const std::string TitleSet = "\x1b[22;0t\x1b]0;Kelvaro v1.0.1.4 - password file protection\x07";
const std::string Banner =
    "\x1b[0m\n\x1b[96;49mKelvaro v1.0.1 build 4 (Jan  4 2000)\n"
    "\x1b[0m\x1b[96;49mPassword file protection with SEAL 3.0 and zlib\n\n";
const std::string Reading = "\x1b[0m\x1b[32;49mReading input file...\x1b[0m\x1b[32;49mdone\n\n";
const std::string AtExit = "\x1b[0m\x1b[23;0t";
const std::string Red = "\x1b[0m\x1b[91;49m";

// Encrypts plain content under the password in dir and returns the container's bytes.
std::string Encrypted(const TempDir& dir, const std::string& content, const std::string& keys) {
  // Only EXPECT can be used here, because ASSERT needs a function that returns void. A failed run
  // is therefore reported and the helper still goes on to read the container.
  WriteFile(dir.File("source"), content);
  const ToolRun r = RunTool(dir, {"source"}, keys);
  EXPECT_EQ(r.status, 0) << Plain(r.screen);
  const std::string container = ReadFile(dir.File("source.enc"));
  // Both files go, so the caller can store the container under a name of its choice and still
  // compare the directory listing exactly.
  unlink(dir.File("source").c_str());
  unlink(dir.File("source.enc").c_str());
  return container;
}

TEST(Run, WrongNumberOfArguments) {
  for (const Names& args : {Names{}, Names{"a", "b"}}) {
    TempDir dir;
    const ToolRun r = RunTool(dir, args, std::nullopt);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.screen, TitleSet + Banner + Red +
                            "  Usage: Kelvaro file_to_crypt_or_decrypt\x1b[0m\n" + AtExit);
    EXPECT_TRUE(dir.List().empty());
  }
}

TEST(Run, InputsThatCannotBeRead) {
  TempDir dir;
  mkdir(dir.File("folder").c_str(), 0700);
  // Nobody writes to this FIFO, so a plain blocking open for reading would wait forever. The run
  // has to refuse it instead.
  mkfifo(dir.File("fifo").c_str(), 0600);
  // As a file name this would set the window title and clear the screen if it were echoed raw.
  const std::string crafted = "x\x1b]0;owned\x07\x1b[2J";
  for (const std::string& name :
       {std::string("missing"), std::string("folder"), std::string("fifo"), crafted}) {
    const ToolRun r = RunTool(dir, {name}, std::nullopt);
    EXPECT_EQ(r.status, -2) << name;
    EXPECT_FALSE(r.asked_password);
    std::string shown = name;
    for (char& c : shown)
      if (c == '\x1b' || c == '\x07') c = '?';
    // The message starts with a line feed because "Reading input file..." is still open on its
    // line when the error comes.
    EXPECT_NE(r.screen.find(TitleSet + Banner + "\x1b[0m\x1b[32;49mReading input file..." + Red +
                            "\nCannot open " + shown + "\n" + AtExit),
              std::string::npos)
        << r.screen;
  }
  EXPECT_EQ(dir.List(), (Names{"fifo", "folder"}));
}

TEST(Run, EncryptThenDecryptRoundTrips) {
  const std::string k63(63, 'q'), k64 = std::string(63, 'q') + "r";
  struct Password {
    const char* name;
    // Enter alone is a valid, empty password. The last row types seven more keys after the 64th,
    // which must change nothing.
    std::string typed;
  } passwords[] = {{"empty", "\r"},
                   {"one key", "x\r"},
                   {"63 keys", k63 + "\r"},
                   {"64 keys", k64 + "\r"},
                   {"72 keys, Enter", k64 + "RET-xyz\r"}};
  struct Data {
    const char* name;
    std::string bytes;
  } data[] = {{"text", test::NumberedLines(200000)},
              {"binary", test::Binary(150000)},
              {"random", test::RandomBytes(70000, 9)}};
  for (const Data& d : data) {
    for (const Password& p : passwords) {
      SCOPED_TRACE(std::string(d.name) + ", password " + p.name);
      TempDir dir;
      WriteFile(dir.File("f"), d.bytes);
      // chmod is not subject to the umask, unlike the mode given when a file is created, so the
      // input has exactly 0640 and the container's mode can be compared with it below.
      chmod(dir.File("f").c_str(), 0640);
      ToolRun r = RunTool(dir, {"f"}, p.typed);
      ASSERT_EQ(r.status, 0) << Plain(r.screen);
      // The text after the prompt is copied from the screen itself, so only what comes up to and
      // including the prompt is really compared. 16 is the length of "Enter password: ".
      EXPECT_EQ(r.screen, TitleSet + Banner + Reading + "\x1b[0m\x1b[93;49mEnter password: " +
                              r.screen.substr(r.screen.find("Enter password: ") + 16));
      const std::string container = ReadFile(dir.File("f.enc"));
      ASSERT_GT(container.size(), HeaderSize);
      // The explicit length 8 is needed because the prefix contains zero bytes, at which a plain C
      // string would end.
      EXPECT_EQ(container.substr(0, 8), std::string("KLV\n\x01\0\0\0", 8));
      EXPECT_EQ(static_cast<uint8_t>(container[12]), 1);
      const auto* size_bytes = reinterpret_cast<const uint8_t*>(container.data() + 13);
      // The size is little-endian and starts at the odd offset 13, so it is put together byte by
      // byte. The 150000 bytes of the binary case are 0x000249F0, stored as F0 49 02 00.
      EXPECT_EQ(size_bytes[0] | size_bytes[1] << 8 | size_bytes[2] << 16 | size_bytes[3] << 24,
                static_cast<int>(d.bytes.size()));
      struct stat st;
      ASSERT_EQ(stat(dir.File("f.enc").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u);

      // With the source gone, the f that is read back below can only come from the container.
      unlink(dir.File("f").c_str());
      // Only 64 keys are kept, so the first 64 of a longer password alone decrypt.
      const std::string again = std::string(p.name).find("72") == 0 ? k64 + "\r" : p.typed;
      r = RunTool(dir, {"f.enc"}, again);
      ASSERT_EQ(r.status, 0) << Plain(r.screen);
      EXPECT_NE(Plain(r.screen).find("File was previously encrypted, switching to decrypt mode.\n"
                                     " was packed - yes\n unpacked size - " +
                                     std::to_string(d.bytes.size()) + " bytes\n\nEnter password: "),
                std::string::npos);
      // Plain text was matched above; this looks at the raw screen to check the colour in which
      // the notice starts.
      EXPECT_NE(r.screen.find("\x1b[0m\x1b[36;49mFile was previously"), std::string::npos);
      // A bare comparison keeps a failure from printing both contents, which can be 200000 bytes
      // long.
      EXPECT_TRUE(ReadFile(dir.File("f")) == d.bytes);
      EXPECT_EQ(dir.List(), (Names{"f", "f.enc"}));
    }
  }
}

TEST(Run, OutputNames) {
  const std::string content = test::NumberedLines(5000);
  struct Case {
    std::string input, output;
  } cases[] = {{"x.enc", "x"}, {"X.ENC", "X.ENC.dec"}, {"x", "x.dec"}, {"x.enc.enc", "x.enc"}};
  for (const Case& c : cases) {
    TempDir dir;
    // The container is stored under names with and without .enc, and each must be decrypted: the
    // content selects the mode and the name only shapes the output name.
    WriteFile(dir.File(c.input), Encrypted(dir, content, "pw\r"));
    const ToolRun r = RunTool(dir, {c.input}, "pw\r");
    EXPECT_EQ(r.status, 0) << c.input;
    EXPECT_TRUE(ReadFile(dir.File(c.output)) == content) << c.input;
    Names expected{c.input, c.output};
    // The listing is compared in sorted order, and an output such as x sorts before its input
    // x.enc.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.List(), expected);
  }
  // Encryption always appends, also to a name that ends in .enc already.
  TempDir dir;
  WriteFile(dir.File("y.enc"), content);
  EXPECT_EQ(RunTool(dir, {"y.enc"}, "pw\r").status, 0);
  EXPECT_TRUE(Exists(dir.File("y.enc.enc")));
}

TEST(Run, OutputThatCannotBeCreated) {
  TempDir dir;
  // Removing .enc from this name leaves an empty output name, so the message below has nothing
  // between "Cannot create " and the line feed.
  WriteFile(dir.File(".enc"), Encrypted(dir, "abc", "pw\r"));
  ToolRun r = RunTool(dir, {".enc"}, "pw\r");
  EXPECT_EQ(r.status, -3);
  EXPECT_FALSE(r.asked_password);
  EXPECT_NE(r.screen.find(Red + "Cannot create \n" + AtExit), std::string::npos) << r.screen;

  // A directory already stands where the output d.enc would go. The refusal must come before the
  // password prompt, so that the user does not type one for nothing.
  mkdir(dir.File("d.enc").c_str(), 0700);
  WriteFile(dir.File("d"), "data");
  r = RunTool(dir, {"d"}, "pw\r");
  EXPECT_EQ(r.status, -3);
  EXPECT_FALSE(r.asked_password);
  EXPECT_NE(Plain(r.screen).find("Cannot create d.enc\n"), std::string::npos);
  EXPECT_EQ(dir.List(), (Names{".enc", "d", "d.enc"}));
}

TEST(Run, ExistingOutputIsReplacedOnSuccessAndKeptOnFailure) {
  TempDir dir;
  const std::string content = test::NumberedLines(30000);
  WriteFile(dir.File("doc.enc"), Encrypted(dir, content, "right\r"));
  WriteFile(dir.File("doc"), "precious old file");

  ToolRun r = RunTool(dir, {"doc.enc"}, "wrong\r");
  EXPECT_EQ(r.status, -4);
  // The line is ended, so the shell's prompt starts on a line of its own.
  EXPECT_NE(r.screen.find(Red + "Error while decomprssing data. Wrong password?\x1b[0m\n" + AtExit),
            std::string::npos);
  EXPECT_EQ(ReadFile(dir.File("doc")), "precious old file");
  EXPECT_EQ(dir.List(), (Names{"doc", "doc.enc"}));

  r = RunTool(dir, {"doc.enc"}, "right\r");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ReadFile(dir.File("doc")) == content);
  EXPECT_EQ(dir.List(), (Names{"doc", "doc.enc"}));
}

TEST(Run, EmptyFileAndA416ByteHeaderLookalike) {
  TempDir dir;
  WriteFile(dir.File("empty"), "");
  ASSERT_EQ(RunTool(dir, {"empty"}, "pw\r").status, 0);
  // The header takes 416 bytes and a zlib stream of no data takes 8: two of header, two for the
  // empty block and four of checksum.
  EXPECT_EQ(ReadFile(dir.File("empty.enc")).size(), 424u);
  unlink(dir.File("empty").c_str());
  ToolRun r = RunTool(dir, {"empty.enc"}, "pw\r");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(Plain(r.screen).find(" unpacked size - 0 bytes"), std::string::npos);
  // Existence is checked by itself, because an empty string alone need not prove that a file was
  // made.
  EXPECT_TRUE(Exists(dir.File("empty")));
  EXPECT_EQ(ReadFile(dir.File("empty")), "");

  // 416 bytes that begin with a valid header are data, not a container.
  const std::string lookalike = test::CraftContainer("pw", 1, 1, 0, "").substr(0, HeaderSize);
  // The shortest container made above has 424 bytes, so a bare header has no stream behind it. It
  // must be encrypted like any other file.
  WriteFile(dir.File("h"), lookalike);
  r = RunTool(dir, {"h"}, "pw\r");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Plain(r.screen).find("previously encrypted"), std::string::npos);
  EXPECT_TRUE(Exists(dir.File("h.enc")));
}

// With standard output in a file, the messages go there as plain text, and the prompt with its
// decoys goes to the terminal the password is typed at, in colour: never into the file.
TEST(Run, OutputToAFileIsPlainTextAndThePromptStaysOnTheTerminal) {
  TempDir dir;
  WriteFile(dir.File("f"), "hello");
  const std::string start =
      "\nKelvaro v1.0.1 build 4 (Jan  4 2000)\nPassword file protection with SEAL 3.0 and "
      "zlib\n\nReading input file...done\n\n";
  struct Case {
    std::string input, keys;
    int status;
    std::vector<std::string> logged;  // in this order, after the start
    size_t decoys;
  } cases[] = {
      {"f", "pw\r", 0, {}, 2},
      {"f.enc",
       "bad!\r",
       -4,
       {"File was previously encrypted, switching to decrypt mode.\n",
        "Error while decomprssing data. Wrong password?\n"},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const int log = open(dir.File("log").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    test::ChildSetup setup;
    setup.stdout_fd = log;
    const ToolRun r = RunTool(dir, {c.input}, c.keys, setup);
    close(log);
    EXPECT_EQ(r.status, c.status) << Plain(r.screen);
    const std::string log_text = ReadFile(dir.File("log"));
    EXPECT_EQ(log_text.compare(0, start.size(), start), 0) << log_text;
    size_t at = start.size();
    for (const std::string& message : c.logged) {
      at = log_text.find(message, at);
      ASSERT_NE(at, std::string::npos) << message << " in " << log_text;
    }
    EXPECT_EQ(log_text.find("Enter password"), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find('\x1b'), std::string::npos) << log_text;
    // The terminal shows the yellow prompt, one decoy per key and the closing line feed, and
    // nothing else: no message, no key typed.
    EXPECT_NE(r.screen.find("\x1b[93;49mEnter password: "), std::string::npos) << r.screen;
    const std::string shown = Plain(r.screen);
    ASSERT_EQ(shown.size(), 16 + c.decoys + 1) << shown;
    EXPECT_EQ(shown.substr(0, 16), "Enter password: ");
    for (size_t k = 16; k < 16 + c.decoys; ++k)
      EXPECT_NE(std::strchr(DecoyTableForTest, shown[k]), nullptr) << shown;
    EXPECT_EQ(shown.back(), '\n');
  }
  EXPECT_TRUE(Exists(dir.File("f.enc")));
}

// A file of many pieces has its first ones compressing when the password is asked: they are
// dropped, and nothing is written.
TEST(Run, NoTerminalMeansNoPassword) {
  for (const std::string& content : {std::string("hello"), test::NumberedLines(24 << 20)}) {
    TempDir dir;
    WriteFile(dir.File("f"), content);
    std::string out;
    const int status = test::RunWithoutTerminal({KELVARO_BINARY, "f"}, dir.Path(), &out);
    EXPECT_EQ(test::ToolStatus(status), -5) << content.size();
    // Refused without a prompt that could never be answered.
    EXPECT_NE(out.find("done\n\n\nCannot read the password from the console\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Enter password"), std::string::npos) << out;
    EXPECT_EQ(dir.List(), (Names{"f"}));
  }
}

TEST(Run, InputOf4GiBIsRefusedAtOnce) {
  TempDir dir;
  const int fd = open(dir.File("huge").c_str(), O_CREAT | O_WRONLY, 0600);
  // 2^32 bytes is one more than a four-byte size field can hold. The file is sparse, so the test
  // writes no data, and off_t{1} keeps the shift from overflowing an int.
  ASSERT_EQ(ftruncate(fd, off_t{1} << 32), 0);
  close(fd);
  const ToolRun r = RunTool(dir, {"huge"}, "pw\r");
  EXPECT_EQ(r.status, -3);
  EXPECT_FALSE(r.asked_password);
  EXPECT_NE(r.screen.find(Red + "\nFile huge is too large\n"), std::string::npos);
  EXPECT_EQ(dir.List(), (Names{"huge"}));
}

// Large files go through the pipeline in pieces restored side by side; they must join without a
// seam. 24 MiB and an odd tail, half text, half noise.
TEST(Run, LargeFileRoundTripsByteForByte) {
  TempDir dir;
  // The noise part is 12 MiB + 4220 bytes, which gives 25170044 bytes in all, not a multiple of
  // 4096. Text shrinks and noise does not, so equal stretches of content take very different
  // lengths in the container.
  const std::string content =
      test::NumberedLines(12 << 20) + test::RandomBytes((12 << 20) + 4097 + 123, 11);
  WriteFile(dir.File("big"), content);
  ASSERT_EQ(RunTool(dir, {"big"}, "pw\r").status, 0);
  unlink(dir.File("big").c_str());
  ASSERT_EQ(RunTool(dir, {"big.enc"}, "pw\r").status, 0);
  EXPECT_TRUE(ReadFile(dir.File("big")) == content);
  EXPECT_EQ(dir.List(), (Names{"big", "big.enc"}));
}

// Lengths above 2^31 need reads in a loop and an unsigned size in the report. Zeros compress fast.
TEST(Run, SparseFileOf2Point5GiBRoundTrips) {
  TempDir dir;
  // This is 2684354560 + 12345 = 2684366905 bytes. Printed as a signed 32-bit number it would come
  // out as -1610600391, which the search for the report below would catch.
  const off_t size = (off_t{5} << 29) + 12345;
  int fd = open(dir.File("big").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_EQ(ftruncate(fd, size), 0);
  // The only non-zero bytes are the last three, so they show whether the end of the file lands at
  // the right offset.
  ASSERT_EQ(pwrite(fd, "end", 3, size - 3), 3);
  close(fd);
  ToolRun r = RunTool(dir, {"big"}, "pw\r");
  ASSERT_EQ(r.status, 0) << Plain(r.screen);
  unlink(dir.File("big").c_str());
  r = RunTool(dir, {"big.enc"}, "pw\r");
  ASSERT_EQ(r.status, 0) << Plain(r.screen);
  EXPECT_NE(Plain(r.screen).find(" unpacked size - 2684366905 bytes"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(dir.File("big").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  fd = open(dir.File("big").c_str(), O_RDONLY);
  // head starts as ones, so the zeros expected below must have been read from the file.
  char tail[3] = {}, head[3] = {1, 1, 1};
  EXPECT_EQ(pread(fd, tail, 3, size - 3), 3);
  EXPECT_EQ(pread(fd, head, 3, 0), 3);
  close(fd);
  EXPECT_EQ(std::string(tail, 3), "end");
  EXPECT_EQ(std::string(head, 3), std::string(3, '\0'));
}

// Zeros in whole aligned blocks of 32 KiB are left as holes in the restored file, and read back
// as the zeros they were: between data, at the end (the length is still the input's), the whole
// file, and runs too short or unaligned to be a hole.
TEST(Run, ZerosRestoreAsHolesAndReadBackExactly) {
  constexpr size_t KiB = 1024, MiB = 1024 * KiB;
  const std::string words = test::WordText(MiB, 5);
  const std::string zeros(MiB, '\0');
  std::string short_runs;
  for (int k = 0; k < 64; ++k)
    short_runs += words.substr(k * 100, 100) + std::string(40 * KiB, '\0');
  struct Case {
    const char* name;
    std::string content;
    size_t most_allocated;  // bytes the restored file may take on disk
  } cases[] = {
      {"between data", words + zeros + zeros + words, 3 * MiB},
      {"at the end, unaligned", words + zeros + zeros + std::string(777, '\0'), 2 * MiB},
      {"the whole file", zeros + zeros + zeros, MiB},
      {"runs shorter than a hole or unaligned", short_runs + "end", SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("f"), c.content);
    ASSERT_EQ(RunTool(dir, {"f"}, "pw\r").status, 0);
    unlink(dir.File("f").c_str());
    const ToolRun r = RunTool(dir, {"f.enc"}, "pw\r");
    ASSERT_EQ(r.status, 0) << Plain(r.screen);
    EXPECT_TRUE(ReadFile(dir.File("f")) == c.content);
    struct stat st;
    ASSERT_EQ(stat(dir.File("f").c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.content.size());
    if (c.most_allocated != SIZE_MAX) {
      EXPECT_LE(static_cast<size_t>(st.st_blocks) * 512, c.most_allocated);
    }
  }
}

}  // namespace
}  // namespace kelvaro
