#include "app/run.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "app/file_stream.h"
#include "app/progress.h"
#include "cipher/seal.h"
#include "common/wipe.h"
#include "console/terminal.h"
#include "container/file_header.h"
#include "container/limits.h"
#include "encryption/encryption.h"
#include "keys/derive_key.h"
#include "keys/entropy.h"
#include "os/input_file.h"
#include "os/memory.h"
#include "os/memory_limit.h"
#include "os/pending_output.h"
#include "os/processors.h"
#include "os/signals.h"
#include "restore/decryption.h"
#include "restore/restore.h"
#include "transform/container.h"

namespace kelvaro::app {
namespace {

// clang-format off
constexpr char VersionLine[]   = "\n\x17\x0b" "Kelvaro v1.0.1 build 4 (Jan  4 2000)\n";
constexpr char CreditLine[]    = "\x17\x0b" "Password file protection with SEAL 3.0 and zlib\n\n";
constexpr char UsageText[]     = "\x17\x0c" "  Usage: Kelvaro file_to_crypt_or_decrypt";
constexpr char Reading[]       = "\x17\x02" "Reading input file...";
constexpr char CannotOpen[]    = "\x17\x0c" "\nCannot open %s\n";
constexpr char ReadError[]     = "\x17\x0c" "\nError reading from %s\n";
constexpr char InputChanged[]  = "\x17\x0c" "\nFile %s changed while it was read\n";
constexpr char Done[]          = "\x17\x02" "done\n\n";
constexpr char Recognised[]    = "\x17\x03" "File was previously encrypted, switching to decrypt mode.\n";
constexpr char WasPacked[]     = "\x17\x03" " was packed - %s\n";
constexpr char UnpackedSize[]  = "\x17\x03" " unpacked size - %u bytes\n";
constexpr char ReportEnd[]     = "\n";
constexpr char CannotCreate[]  = "\x17\x0c" "Cannot create %s\n";
constexpr char NotRestored[]   = "\x17\x0c" "Error while decomprssing data. Wrong password?";
constexpr char WriteError[]    = "\x17\x0c" "\nError writing %s\n";
constexpr char NotSynced[]     = "\x17\x0c" "%s is complete under its name, but its directory could not be synced: the name may not survive a crash\n";
constexpr char TooLarge[]      = "\x17\x0c" "\nFile %s is too large\n";
constexpr char NoMemory[]      = "\x17\x0c" "\nNot enough memory\n";
constexpr char NoThreads[]     = "\x17\x0c" "\nNot enough threads for the run (a limit on processes?)\n";
constexpr char NoPassword[]    = "\x17\x0c" "\nCannot read the password from the console\n";
constexpr char Internal[]      = "\x17\x0c" "\nInternal error: nothing was written\n";
// The usage and the wrong-password texts end without one: the line is ended after them, so that
// the shell's prompt starts on a line of its own.
constexpr char EndOfLine[]     = "\n";
// clang-format on

// The key material of the run: locked in memory for its whole life and wiped on every way out.
struct Secrets {
  Key key{};
  SealContext seal;

  Secrets() {
    std::memset(&seal, 0, sizeof seal);
    os::LockMemory(this, sizeof *this);
  }
  ~Secrets() {
    SecureWipe(&key, sizeof key);
    SealWipe(seal);
  }
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;
};

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Whose name a message shows.
enum class Named { Nothing, Input, Output };

struct Ending {
  PayloadStatus Status;
  const char* Message;  // null for none
  Named Name;
  int Exit;
};

// Every way a payload's run can end: what it prints and the exit status.
constexpr Ending Endings[] = {
    {PayloadStatus::Done, nullptr, Named::Nothing, StatusDone},
    {PayloadStatus::ReadError, ReadError, Named::Input, StatusFileError},
    {PayloadStatus::WriteError, WriteError, Named::Output, StatusFileError},
    {PayloadStatus::TooLarge, TooLarge, Named::Input, StatusFileError},
    {PayloadStatus::NotRestored, NotRestored, Named::Nothing, StatusNotRestored},
    {PayloadStatus::NoMemory, NoMemory, Named::Nothing, StatusNoMemory},
    {PayloadStatus::Internal, Internal, Named::Nothing, StatusFileError},
    {PayloadStatus::InputChanged, InputChanged, Named::Input, StatusFileError},
};

// One ending per status, each at its status's place, so that none can be missing.
constexpr bool OnePerStatus() {
  if (std::size(Endings) != static_cast<size_t>(PayloadStatus::InputChanged) + 1) return false;
  for (size_t k = 0; k < std::size(Endings); ++k)
    if (static_cast<size_t>(Endings[k].Status) != k) return false;
  return true;
}
static_assert(OnePerStatus(), "every PayloadStatus needs its ending, in the enum's order");

// Prints status's message and returns its exit status.
int Report(console::Console& console, PayloadStatus status, const char* input_name,
           const std::string& output_name) {
  const Ending& e = Endings[static_cast<size_t>(status)];
  if (e.Message == nullptr) return e.Exit;
  switch (e.Name) {
    case Named::Nothing:
      console.Print(e.Message);
      break;
    case Named::Input:
      console.Printf(e.Message, input_name);
      break;
    case Named::Output:
      console.Printf(e.Message, output_name.c_str());
      break;
  }
  // A text of the tool's own that ends without one (the wrong-password message) gets its line
  // ended after it.
  if (e.Message[std::strlen(e.Message) - 1] != '\n') console.Print(EndOfLine);
  return e.Exit;
}

// What the program takes beyond what it has resident before its buffers are taken, measured:
// a pool thread's stacks as it runs (up to 32 KiB of its own, 16 KiB of the kernel's) and
// glibc's arena if it allocates; the heap's and libraries' later pages and the kernel's own for
// the process (1.2 to 1.9 MiB in a control group).
constexpr uint64_t ThreadBytes = uint64_t{128} << 10;
constexpr uint64_t ProgramBytes = uint64_t{2} << 20;
// Under a limit the output's pages on their way to disk count and cannot be reclaimed until
// written: at most this far behind the last write (os::PendingOutput::WriteBehind), and the last
// write itself, a restored piece at most.
constexpr uint64_t WriteBehind = uint64_t{2} << 20;
constexpr uint64_t LargestWrite = restore::WriteBufferBytes;

// The room the run's buffers may take under limit (the memory limit in force, read at the
// start) with a pool of threads: what is left once what the process has resident now and what it
// will take besides are counted. AnyRoom where there is no limit.
size_t RoomUnder(uint64_t limit, unsigned threads) {
  if (limit == os::NoMemoryLimit) return encryption::AnyRoom;
  const uint64_t used =
      os::ResidentBytes() + threads * ThreadBytes + ProgramBytes + WriteBehind + LargestWrite;
  return limit > used ? static_cast<size_t>(std::min<uint64_t>(limit - used, SIZE_MAX)) : 0;
}

// The file named on the command line: opened, its length checked against the format, and
// enough of it read to recognise a container (more than a header); the rest is streamed.
struct Input {
  const char* Name = nullptr;
  os::InputFile File;
  uint8_t Head[HeaderSize + 1] = {};
  size_t HeadLength = 0;
};

// Prints "Reading input file...", then "done" or why not; returns StatusDone or the exit status.
int OpenInput(console::Console& console, Input& input) {
  console.Print(Reading);
  // An output among the system's own files is refused as its input would be: as root, kelvaro
  // /dev/stdin < file would write /dev/stdin.enc.
  if (os::BesideSystemFiles(input.Name) || !os::OpenInput(input.Name, input.File)) {
    console.Printf(CannotOpen, input.Name);
    return StatusCannotOpen;
  }
  if (input.File.Length > FormatLimit)
    return Report(console, PayloadStatus::TooLarge, input.Name, {});
  FileSource file(input.File);
  const int64_t n = file.Read(input.Head, sizeof input.Head);
  if (n < 0) return Report(console, PayloadStatus::ReadError, input.Name, {});
  input.HeadLength = static_cast<size_t>(n);
  console.Print(Done);
  return StatusDone;
}

// The pending output under output_name; returns StatusDone or the exit status. An input that is
// its own output name (through a symbolic link) would be replaced by its result: refused.
int CreateOutput(console::Console& console, const std::string& output_name, const Input& input,
                 os::PendingOutput& output) {
  if (!os::OutputIsInput(output_name, input.Name, input.File) &&
      os::CreatePending(output_name, output))
    return StatusDone;
  console.Printf(CannotCreate, output_name.c_str());
  return StatusFileError;
}

// What a container's header says, shown before the password.
void ReportContainer(console::Console& console, const HeaderFields& header) {
  console.Print(Recognised);
  console.Printf(WasPacked, header.Packed ? "yes" : "no");
  if (header.Packed) console.Printf(UnpackedSize, header.UnpackedSize);
  console.Print(ReportEnd);
}

// The payload of the container behind its header: header, read from input.Head, and the rest of
// the file through source.
PayloadStatus DecryptPayload(restore::Decryption& payload, const Input& input,
                             const HeaderFields& header, Source& rest, Sink& out,
                             Secrets& secrets) {
  PrefixedSource source(input.Head + HeaderSize, input.HeadLength - HeaderSize, rest);
  return transform::DecryptContainer(payload, header, source, out, secrets.key, secrets.seal);
}

// The header, then the payload of the whole file, read from its start through in. A file read to
// another length than fstat gave changed while it was read, unless it gave no length at all
// (/proc): the header then gets the length the read found.
PayloadStatus EncryptPayload(encryption::Encryption& payload, const Input& input, PieceSource& in,
                             os::PendingOutput& output, Sink& out, Secrets& secrets) {
  const transform::ContainerOutcome outcome =
      transform::EncryptContainer(payload, in, out, secrets.key, MakeNonce(), secrets.seal);
  if (!outcome.HeaderStale) return outcome.Status;
  if (input.File.Length != 0) return PayloadStatus::InputChanged;
  if (!os::RewritePending(output, 0, outcome.Header.Bytes, HeaderSize))
    return PayloadStatus::WriteError;
  return PayloadStatus::Done;
}

}  // namespace

std::string OutputName(const std::string& input_name, bool decrypting) {
  if (!decrypting) return input_name + ".enc";
  if (EndsWith(input_name, ".enc")) return input_name.substr(0, input_name.size() - 4);
  return input_name + ".dec";
}

int Run(console::Console& console, int argc, char** argv) {
  console::ActiveConsole = &console;
  console.Print(VersionLine);
  console.Print(CreditLine);
  if (argc != 2) {
    console.Print(UsageText);
    console.Print(EndOfLine);
    return StatusUsage;
  }
  Input input;
  input.Name = argv[1];
  // The terminal is put back last, after the clean-ups of what the run leaves behind.
  if (!os::AddSignalCleanup(console::terminal::RestoreAfterSignal))
    return Report(console, PayloadStatus::Internal, input.Name, {});
  os::InstallSignalHandlers();
  // The run will ask for the password: from now on keys typed ahead are not shown, and are read
  // at the prompt as typed there, however long the input takes to open and begin.
  console::terminal::KeySourceAhead();
  const uint64_t memory_limit = os::MemoryLimit();
  if (const int status = OpenInput(console, input); status != StatusDone) return status;

  const bool decrypting = IsContainer(input.Head, input.HeadLength);
  HeaderFields header{};
  if (decrypting) {
    header = ReadHeader(input.Head);
    ReportContainer(console, header);
  }

  const std::string output_name = OutputName(input.Name, decrypting);
  os::PendingOutput output;
  if (const int status = CreateOutput(console, output_name, input, output); status != StatusDone)
    return status;
  if (memory_limit != os::NoMemoryLimit) {
    output.WriteBehind = WriteBehind;
    os::ReadWithoutReadAhead(input.File);
  }
  // What encrypting has read of the file, from its start, for the progress report. The sources
  // outlive the flows, whose pieces read them on the pool.
  std::atomic<uint64_t> read{0};
  FileSource file(input.File);
  CountingSource counted(file, read);
  // Every buffer of the run is taken now, so that memory can run short only before the password,
  // and within the memory limit, so that the kernel never has to end the run for it. A run starts
  // the threads its input can use.
  const unsigned processors = os::UsableProcessors();
  const uint64_t payload_length =
      input.File.Length > HeaderSize ? input.File.Length - HeaderSize : 0;
  concurrency::WorkerPool pool(
      !decrypting     ? encryption::EncryptThreads(input.File.Length, processors)
      : header.Packed ? restore::RestoreThreads(payload_length, header.UnpackedSize, processors)
                      : 2);
  // Both flows need two threads beside the main one: a limit on the user's processes can leave
  // fewer, which is not a lack of memory.
  if (pool.Size() < 2) {
    console.Print(NoThreads);
    return StatusNoMemory;
  }
  encryption::Encryption encryption(pool);
  restore::Decryption decryption(pool);
  const size_t room = RoomUnder(memory_limit, pool.Size());
  if (!(decrypting ? decryption.Prepare(room) : encryption.Prepare(room)))
    return Report(console, PayloadStatus::NoMemory, input.Name, output_name);
  // Compressing needs no key: the first pieces are read and compressed while the password is
  // typed. Nothing is written before it, and a run that ends there drops them.
  if (!decrypting) encryption.Begin(counted);

  Secrets secrets;
  if (!DeriveKey(secrets.key)) {
    console.Print(NoPassword);
    return StatusNoPassword;
  }
  PendingSink sink(output);
  // Decrypting reads the small compressed payload far ahead of the work: its report follows the
  // restored bytes instead.
  std::atomic<uint64_t> restored{0};
  CountingSink counted_sink(sink, restored);
  // Shown through the durable publication too; ended before any message is printed.
  ProgressReport report(console, decrypting ? restored : read,
                        !decrypting     ? input.File.Length
                        : header.Packed ? header.UnpackedSize
                                        : payload_length);
  PayloadStatus status =
      decrypting ? DecryptPayload(decryption, input, header, file, counted_sink, secrets)
                 : EncryptPayload(encryption, input, counted, output, sink, secrets);
  // An input that changed while it was read gave bytes of no one version of it; a container cut
  // meanwhile would otherwise look like a wrong password.
  if ((status == PayloadStatus::Done || status == PayloadStatus::NotRestored) &&
      !os::InputUnchanged(input.File))
    status = PayloadStatus::InputChanged;
  if (status != PayloadStatus::Done) {
    report.Finish();
    return Report(console, status, input.Name, output_name);
  }
  const os::Committed committed = os::CommitPending(output, input.File);
  report.Finish();
  if (committed == os::Committed::Done) return StatusDone;
  const int exit = Report(console, PayloadStatus::WriteError, input.Name, output_name);
  if (committed == os::Committed::NotSynced) console.Printf(NotSynced, output_name.c_str());
  return exit;
}

}  // namespace kelvaro::app
