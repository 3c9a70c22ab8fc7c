#include "app/run.h"

#include <cstring>

#include "app/progress.h"
#include "cipher/seal.h"
#include "common/wipe.h"
#include "container/file_header.h"
#include "keys/derive_key.h"
#include "keys/entropy.h"
#include "os/input_file.h"
#include "os/memory.h"
#include "os/pending_output.h"
#include "os/processors.h"
#include "os/signals.h"
#include "pipeline/file_stream.h"
#include "pipeline/payload.h"

namespace kelvaro {
namespace {

// clang-format off
constexpr char VersionLine[]   = "\n\x17\x0b" "Kelvaro v1.0.1 build 4 (Jan  4 2000)\n";
constexpr char CreditLine[]    = "\x17\x0b" "Password file protection with SEAL 3.0 and zlib\n\n";
constexpr char UsageText[]     = "\x17\x0c" "  Usage: Kelvaro file_to_crypt_or_decrypt";
constexpr char Reading[]       = "\x17\x02" "Reading input file...";
constexpr char CannotOpen[]    = "\x17\x0c" "\nCannot open %s\n";
constexpr char ReadError[]     = "\x17\x0c" "\nError reading from %s\n";
constexpr char Done[]          = "\x17\x02" "done\n\n";
constexpr char Recognised[]    = "\x17\x03" "File was previously encrypted, switching to decrypt mode.\n";
constexpr char WasPacked[]     = "\x17\x03" " was packed - %s\n";
constexpr char UnpackedSize[]  = "\x17\x03" " unpacked size - %u bytes\n";
constexpr char ReportEnd[]     = "\n";
constexpr char CannotCreate[]  = "\x17\x0c" "Cannot create %s\n";
constexpr char NotRestored[]   = "\x17\x0c" "Error while decomprssing data. Wrong password?";
constexpr char WriteError[]    = "\x17\x0c" "\nError writing %s\n";
constexpr char TooLarge[]      = "\x17\x0c" "\nFile %s is too large\n";
constexpr char NoMemory[]      = "\x17\x0c" "\nNot enough memory\n";
constexpr char NoPassword[]    = "\x17\x0c" "\nCannot read the password from the console\n";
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

}  // namespace

std::string OutputName(const std::string& input_name, bool decrypting) {
  if (!decrypting) return input_name + ".enc";
  if (EndsWith(input_name, ".enc")) return input_name.substr(0, input_name.size() - 4);
  return input_name + ".dec";
}

int Run(Console& console, int argc, char** argv) {
  ActiveConsole = &console;
  console.Print(VersionLine);
  console.Print(CreditLine);
  if (argc != 2) {
    console.Print(UsageText);
    return StatusUsage;
  }
  const char* name = argv[1];
  os::InstallSignalHandlers();

  console.Print(Reading);
  os::InputFile input;
  if (!os::OpenInput(name, input)) {
    console.Printf(CannotOpen, name);
    return StatusCannotOpen;
  }
  if (input.Length > pipeline::FormatLimit) {
    console.Printf(TooLarge, name);
    return StatusFileError;
  }
  // Enough of the file to recognise a container (more than a header); the rest is streamed.
  uint8_t head[HeaderSize + 1];
  pipeline::FileSource file(input);
  const int64_t head_length = file.Read(head, sizeof head);
  if (head_length < 0) {
    console.Printf(ReadError, name);
    return StatusFileError;
  }
  console.Print(Done);

  const bool decrypting = IsContainer(head, static_cast<uint64_t>(head_length));
  HeaderFields header{};
  if (decrypting) {
    header = ReadHeader(head);
    console.Print(Recognised);
    console.Printf(WasPacked, header.Packed ? "yes" : "no");
    if (header.Packed) console.Printf(UnpackedSize, header.UnpackedSize);
    console.Print(ReportEnd);
  }

  const std::string output_name = OutputName(name, decrypting);
  os::PendingOutput output;
  // An input that is its own output name (through a symbolic link) would be replaced by its result.
  if (os::OutputIsInput(output_name, name, input) || !os::CreatePending(output_name, output)) {
    console.Printf(CannotCreate, output_name.c_str());
    return StatusFileError;
  }
  // Every buffer of the run is taken now, so that memory can run short only before the password.
  pipeline::WorkerPool pool(os::UsableProcessors() + 1);
  pipeline::PayloadPipeline payload(pool);
  if (!payload.Prepare(decrypting ? pipeline::Direction::Decrypt : pipeline::Direction::Encrypt)) {
    console.Print(NoMemory);
    return StatusNoMemory;
  }

  Secrets secrets;
  if (!DeriveKey(secrets.key)) {
    console.Print(NoPassword);
    return StatusNoPassword;
  }
  pipeline::PendingSink sink(output);
  pipeline::PayloadStatus status;
  // What has been read of the file beyond its head, for the progress report.
  std::atomic<uint64_t> read{0};
  pipeline::CountingSource counted(file, read);
  const auto head_bytes = static_cast<uint64_t>(head_length);
  const uint64_t rest = input.Length > head_bytes ? input.Length - head_bytes : 0;
  // Decrypting reads the small compressed payload far ahead of the work: its report follows the
  // restored bytes instead.
  std::atomic<uint64_t> restored{0};
  pipeline::CountingSink counted_sink(sink, restored);
  const uint64_t payload_length = input.Length > HeaderSize ? input.Length - HeaderSize : 0;
  // Shown through the durable publication too; ended before any message is printed.
  ProgressReport report(console, decrypting ? restored : read,
                        !decrypting     ? rest
                        : header.Packed ? header.UnpackedSize
                                        : payload_length);
  if (decrypting) {
    SealInit(secrets.seal, secrets.key.Word, header.Nonce);
    pipeline::PrefixedSource source(head + HeaderSize,
                                    static_cast<size_t>(head_length) - HeaderSize, counted);
    status =
        payload.Decrypt(source, counted_sink, secrets.seal, header.Packed, header.UnpackedSize);
  } else {
    const uint32_t nonce = MakeNonce();
    SealInit(secrets.seal, secrets.key.Word, nonce);
    // The header goes out first with the length fstat gave; it is corrected if the read found
    // the file longer or shorter.
    FileHeader file_header;
    BuildHeader(file_header, nonce, static_cast<uint32_t>(input.Length));
    pipeline::PrefixedSource source(head, static_cast<size_t>(head_length), counted);
    if (!sink.Write(file_header.Bytes, HeaderSize)) {
      status = pipeline::PayloadStatus::WriteError;
    } else {
      const pipeline::EncryptOutcome outcome = payload.Encrypt(source, sink, secrets.seal);
      status = outcome.Status;
      if (status == pipeline::PayloadStatus::Done && outcome.BytesRead != input.Length) {
        BuildHeader(file_header, nonce, static_cast<uint32_t>(outcome.BytesRead));
        if (!os::RewritePending(output, 0, file_header.Bytes, HeaderSize))
          status = pipeline::PayloadStatus::WriteError;
      }
    }
  }
  if (status != pipeline::PayloadStatus::Done) report.Finish();
  switch (status) {
    case pipeline::PayloadStatus::Done:
      break;
    case pipeline::PayloadStatus::NotRestored:
      console.Print(NotRestored);
      return StatusNotRestored;
    case pipeline::PayloadStatus::ReadError:
      console.Printf(ReadError, name);
      return StatusFileError;
    case pipeline::PayloadStatus::TooLarge:
      console.Printf(TooLarge, name);
      return StatusFileError;
    case pipeline::PayloadStatus::NoMemory:
      console.Print(NoMemory);
      return StatusNoMemory;
    case pipeline::PayloadStatus::WriteError:
      console.Printf(WriteError, output_name.c_str());
      return StatusFileError;
  }
  const bool committed = os::CommitPending(output, input);
  report.Finish();
  if (!committed) {
    console.Printf(WriteError, output_name.c_str());
    return StatusFileError;
  }
  return StatusDone;
}

}  // namespace kelvaro
