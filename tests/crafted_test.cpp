// Bad containers, each named after its defect and made from one good container, run through the
// real binary. The format has no authentication: what it catches is what zlib catches (header,
// deflate data, Adler-32, the exact length). Each row says what must happen and which files exist
// afterwards; a failed restoration must write nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "container/file_header.h"
#include "stream_shapes.h"
#include "tool_harness.h"

namespace kelvaro {
namespace {

using test::Plain;
using test::ReadFile;
using test::RunTool;
using test::TempDir;
using test::WriteFile;
using Names = std::vector<std::string>;

enum class Outcome { Restored, NotRestored, Encrypted, RawWritten };

std::string Content() {
  std::string s;
  for (int k = 0; s.size() < 20000; ++k) s += "record " + std::to_string(k * 7919 % 10007) + ";\n";
  return s;
}

std::string WithByte(std::string c, size_t at, uint8_t value) {
  c[at] = static_cast<char>(value);
  return c;
}

std::string Flipped(std::string c, size_t at) {
  c[at] = static_cast<char>(c[at] ^ 0x01);
  return c;
}

std::string WithSize(std::string c, uint32_t size) {
  for (int k = 0; k < 4; ++k)
    c[HeaderOffset::UnpackedSize + k] = static_cast<char>(size >> (8 * k));
  return c;
}

TEST(CraftedContainers, EachDefectHasItsOutcome) {
  const std::string content = Content();
  const uint32_t n = static_cast<uint32_t>(content.size());
  TempDir seed_dir;
  WriteFile(seed_dir.File("s"), content);
  ASSERT_EQ(RunTool(seed_dir, {"s"}, "pw\r").status, 0);
  const std::string good = ReadFile(seed_dir.File("s.enc"));
  const size_t end = good.size();

  struct Row {
    const char* defect;
    std::string container;
    Outcome outcome;
  } rows[] = {
      {"good", good, Outcome::Restored},
      {"header of 416 bytes only", good.substr(0, HeaderSize), Outcome::Encrypted},
      {"wrong magic", WithByte(good, 3, 0x0B), Outcome::Encrypted},
      {"version 0", WithByte(good, HeaderOffset::Version, 0), Outcome::Encrypted},
      {"version 2", WithByte(good, HeaderOffset::Version, 2), Outcome::Encrypted},
      {"payload cut by one byte", good.substr(0, end - 1), Outcome::NotRestored},
      {"zlib header byte flipped", Flipped(good, HeaderSize), Outcome::NotRestored},
      {"deflate byte flipped in the middle", Flipped(good, (HeaderSize + end) / 2),
       Outcome::NotRestored},
      {"Adler-32 byte flipped", Flipped(good, end - 1), Outcome::NotRestored},
      {"UnpackedSize one too small", WithSize(good, n - 1), Outcome::NotRestored},
      {"UnpackedSize one too large", WithSize(good, n + 1), Outcome::NotRestored},
      {"UnpackedSize 0 with data", WithSize(good, 0), Outcome::NotRestored},
      {"UnpackedSize 0xFFFFFFFF", WithSize(good, 0xFFFFFFFF), Outcome::NotRestored},
      {"trailing bytes", good + std::string(333, '\x5a'), Outcome::Restored},
      {"Packed 2 counts as packed", WithByte(good, HeaderOffset::Packed, 2), Outcome::Restored},
      {"Packed 0: the payload is written as decrypted", WithByte(good, HeaderOffset::Packed, 0),
       Outcome::RawWritten},
      {"empty payload: a 417-byte file", good.substr(0, HeaderSize + 1), Outcome::NotRestored},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.defect);
    TempDir dir;
    WriteFile(dir.File("x.enc"), r.container);
    const auto run = RunTool(dir, {"x.enc"}, "pw\r");
    const std::string screen = Plain(run.screen);
    switch (r.outcome) {
      case Outcome::Restored:
        EXPECT_EQ(run.status, 0) << screen;
        EXPECT_TRUE(ReadFile(dir.File("x")) == content);
        EXPECT_EQ(dir.List(), (Names{"x", "x.enc"}));
        break;
      case Outcome::NotRestored:
        EXPECT_EQ(run.status, -4) << screen;
        EXPECT_NE(screen.find("Error while decomprssing data. Wrong password?"), std::string::npos);
        EXPECT_EQ(dir.List(), (Names{"x.enc"}));
        break;
      case Outcome::Encrypted:
        EXPECT_EQ(run.status, 0) << screen;
        EXPECT_EQ(screen.find("previously encrypted"), std::string::npos);
        EXPECT_EQ(dir.List(), (Names{"x.enc", "x.enc.enc"}));
        break;
      case Outcome::RawWritten:
        EXPECT_EQ(run.status, 0) << screen;
        EXPECT_NE(screen.find(" was packed - no\n\n"), std::string::npos);
        // The decrypted zlib stream itself, unrestored: nothing checks a raw payload.
        EXPECT_EQ(ReadFile(dir.File("x")).size(), end - HeaderSize);
        EXPECT_EQ(ReadFile(dir.File("x")).substr(0, 2), "\x78\x9c");
        break;
    }
    EXPECT_TRUE(ReadFile(dir.File("x.enc")) == r.container) << "the input must never change";
  }
}

TEST(CraftedContainers, RawPayloadsDecryptWithoutACheck) {
  TempDir dir;
  const std::string raw = "raw bytes\x01\x02 of a container no one packed";
  WriteFile(dir.File("r.enc"), test::CraftContainer("pw", 77, 0, 12345, raw));
  auto run = RunTool(dir, {"r.enc"}, "pw\r");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(Plain(run.screen).find(" was packed - no\n\nEnter password: "), std::string::npos);
  EXPECT_EQ(ReadFile(dir.File("r")), raw);

  // A wrong password is not detected: other bytes of the same length come out.
  unlink(dir.File("r").c_str());
  run = RunTool(dir, {"r.enc"}, "wrong\r");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadFile(dir.File("r")).size(), raw.size());
  EXPECT_NE(ReadFile(dir.File("r")), raw);
}

TEST(CraftedContainers, WrongPasswordsAreAllRejected) {
  TempDir dir;
  const std::string content = Content();
  WriteFile(dir.File("s"), content);
  ASSERT_EQ(RunTool(dir, {"s"}, "the right one\r").status, 0);
  unlink(dir.File("s").c_str());
  std::mt19937 rng(20261222);
  int rejected = 0;
  constexpr int Tries = 300;
  for (int k = 0; k < Tries; ++k) {
    std::string typed;
    const int length = static_cast<int>(rng() % 20);
    for (int j = 0; j < length; ++j) typed += static_cast<char>(0x20 + rng() % 95);
    const auto run = RunTool(dir, {"s.enc"}, typed + "\r");
    if (run.status == -4 && dir.List() == Names{"s.enc"}) ++rejected;
  }
  EXPECT_EQ(rejected, Tries);
}

// Streams as other writers (and hostile ones) make them, in containers: each restores exactly as
// zlib's uncompress says, or is refused, and the shapes that once cost thousands of times a serial
// restore go through as any other.
TEST(CraftedContainers, OtherWritersStreamsRestoreAsUncompressSays) {
  const std::string text = test::ZipfWords(2'000'000, 11);
  const test::Shape sync = test::SyncFlushed(text, 1024);
  const test::Shape tiny = test::TinyPieces(20000);
  const test::Shape failing = test::FailingAtTheirEnd(4, 600000);
  test::Shape cut = sync;
  cut.Stream.resize(cut.Stream.size() - 1);
  const auto size = [](const test::Shape& shape) { return static_cast<uint32_t>(shape.Size); };
  const struct {
    const char* shape;
    test::Shape stream;
    uint32_t unpacked_size;
    bool restored;
  } rows[] = {
      {"sync flush every 1 KiB", sync, size(sync), true},
      {"20,000 tiny pieces", tiny, size(tiny), true},
      {"100,000 empty stored blocks, UnpackedSize 0", test::EmptyStoredBlocks(100000), 0, true},
      {"pieces failing at their end", failing, size(failing), true},
      {"tiny fixed blocks", test::TinyFixedBlocks(text, 64), size(sync), true},
      {"sync flush every 1 KiB, cut short", cut, size(sync), false},
      {"sync flush every 1 KiB, UnpackedSize one too large", sync, size(sync) + 1, false},
      {"20,000 tiny pieces, UnpackedSize 0", tiny, 0, false},
      // The one place where the verdict differs from uncompress's, which reports success and
      // drops the byte.
      {"one byte of data, UnpackedSize 0", test::SyncFlushed("x", 1), 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.shape);
    test::Bytes want;
    const bool zlib_accepts = test::Uncompress(r.stream.Stream, r.unpacked_size, &want);
    const bool the_difference = r.unpacked_size == 0 && r.stream.Size == 1;
    EXPECT_EQ(zlib_accepts, r.restored || the_difference);
    TempDir dir;
    WriteFile(dir.File("x.enc"),
              test::CraftContainer("pw", 5, 1, r.unpacked_size,
                                   std::string(r.stream.Stream.begin(), r.stream.Stream.end())));
    const auto run = RunTool(dir, {"x.enc"}, "pw\r");
    if (r.restored) {
      EXPECT_EQ(run.status, 0) << Plain(run.screen);
      EXPECT_TRUE(ReadFile(dir.File("x")) == std::string(want.begin(), want.end()));
    } else {
      EXPECT_EQ(run.status, -4) << Plain(run.screen);
      EXPECT_NE(Plain(run.screen).find("Error while decomprssing data. Wrong password?"),
                std::string::npos);
      EXPECT_EQ(dir.List(), (Names{"x.enc"}));
    }
  }
}

// Runs the tool on input in dir under limits on the address space (ulimit -v) in a band around
// the least limit that completes the run: below KiB under it to above KiB over it. A run never
// shows the wrong-password message; one that completes has its output checked by completed; any
// other ran short of memory before the password or said so (-6), and left only input behind.
void SweepMemoryLimits(const TempDir& dir, const std::string& input, const std::string& output,
                       long below, long above, long step, const std::function<void()>& completed) {
  auto run_with = [&](long kib) {
    unlink(dir.File(output).c_str());
    const std::string command =
        "ulimit -v " + std::to_string(kib) + "; exec " + std::string(KELVARO_BINARY) + " " + input;
    return test::RunToolAt("/bin/sh", dir, {"-c", command}, "pw\r");
  };
  // The least limit that completes, to 64 KiB.
  long low = 1024, high = 4 << 20;
  ASSERT_EQ(run_with(high).status, 0);
  while (high - low > 64) {
    const long mid = (low + high) / 2;
    (run_with(mid).status == 0 ? high : low) = mid;
  }
  int done = 0, short_of_memory = 0;
  for (long kib = high - below; kib <= high + above; kib += step) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib));
    const auto run = run_with(kib);
    const std::string screen = Plain(run.screen);
    EXPECT_EQ(screen.find("Wrong password"), std::string::npos) << screen;
    if (run.status == 0) {
      ++done;
      completed();
    } else {
      ++short_of_memory;
      EXPECT_FALSE(run.asked_password && run.status != -6) << run.status << screen;
      EXPECT_EQ(dir.List(), (Names{input}));
    }
  }
  EXPECT_GT(done, 0);
  EXPECT_GT(short_of_memory, 0);
}

// Under a limit on the address space the run either has all its memory before the password or
// says so: a good container and password never get the wrong-password message, whatever the
// limit, from below the least that starts the run to well above it.
TEST(CraftedContainers, UnderAnyMemoryLimitTheRestoreWorksOrLacksMemory) {
  if (test::UnderAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves terabytes";
  const std::string content = test::ZipfWords(10'000'000, 12);
  TempDir dir;
  WriteFile(dir.File("s"), content);
  ASSERT_EQ(RunTool(dir, {"s"}, "pw\r").status, 0);
  unlink(dir.File("s").c_str());
  SweepMemoryLimits(dir, "s.enc", "s", 3072, 1024, 32,
                    [&] { EXPECT_TRUE(ReadFile(dir.File("s")) == content); });
}

// Encrypting under a limit on the address space either has all its memory before the password
// or says so, and the stream it writes never depends on the memory it had: a piece must not be
// stored, say, because a table could not be had. Every container made under a limit holds the
// very stream of one made without, and zlib restores that stream to the file.
TEST(CraftedContainers, UnderAnyMemoryLimitEncryptionWritesTheSameStream) {
  if (test::UnderAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves terabytes";
  const std::string content = test::ZipfWords(10'000'000, 12);
  TempDir dir;
  WriteFile(dir.File("s"), content);
  ASSERT_EQ(RunTool(dir, {"s"}, "pw\r").status, 0);
  const std::string stream = test::StreamOf(ReadFile(dir.File("s.enc")), "pw");
  test::Bytes restored;
  ASSERT_TRUE(
      test::Uncompress(test::Bytes(stream.begin(), stream.end()), content.size(), &restored));
  ASSERT_TRUE(std::string(restored.begin(), restored.end()) == content);
  SweepMemoryLimits(dir, "s", "s.enc", 2048, 2048, 64, [&] {
    EXPECT_TRUE(test::StreamOf(ReadFile(dir.File("s.enc")), "pw") == stream);
  });
}

}  // namespace
}  // namespace kelvaro
