#include "app/run.h"

#include <cstdlib>
#include <cstring>

#include "app/system.h"
#include "app/transform.h"
#include "keys/entropy.h"
#include "keys/wipe.h"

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

// Everything the run holds; released (and the key material wiped) on every way out.
struct RunState {
  InputFile input;
  uint8_t* data = nullptr;
  WorkBuffer work;
  PendingOutput output;
  Key key{};
  SealContext seal;

  RunState() { std::memset(&seal, 0, sizeof seal); }
  ~RunState() {
    std::free(work.Data);
    DiscardPending(output);
    std::free(data);
    CloseInput(input);
    SecureWipe(&key, sizeof key);
    SealWipe(seal);
  }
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
  InstallSignalHandlers();
  RunState run;

  console.Print(Reading);
  if (OpenInput(name, run.input) != OpenStatus::Opened) {
    console.Printf(CannotOpen, name);
    return StatusCannotOpen;
  }
  const uint64_t length = run.input.Length;
  if (length > FormatLimit) {
    console.Printf(TooLarge, name);
    return StatusFileError;
  }
  run.data = AllocateBuffer(length, Fill::Whole);
  if (run.data == nullptr) {
    console.Print(NoMemory);
    return StatusNoMemory;
  }
  TouchPages(run.data, length);  // the read then copies into memory that is already there
  if (!ReadWhole(run.input, run.data, length)) {
    console.Printf(ReadError, name);
    return StatusFileError;
  }
  console.Print(Done);

  const bool decrypting = IsContainer(run.data, length);
  HeaderFields header{};
  if (decrypting) {
    header = ReadHeader(run.data);
    console.Print(Recognised);
    console.Printf(WasPacked, header.Packed ? "yes" : "no");
    if (header.Packed) console.Printf(UnpackedSize, header.UnpackedSize);
    console.Print(ReportEnd);
  }

  const std::string output_name = OutputName(name, decrypting);
  if (!CreatePending(output_name, run.output)) {
    console.Printf(CannotCreate, output_name.c_str());
    return StatusFileError;
  }

  if (!DeriveKey(run.key)) {
    console.Print(NoPassword);
    return StatusNoPassword;
  }
  TransformStatus status;
  bool written = false;
  if (decrypting) {
    const uint8_t* restored = nullptr;
    size_t restored_length = 0;
    status = DecryptContainer(run.data, length, run.key, run.seal, run.work, &restored,
                              &restored_length);
    if (status == TransformStatus::Done)
      written = WritePending(run.output, restored, restored_length);
  } else {
    FileHeader file_header;
    status = EncryptBuffer(run.data, length, run.key, MakeNonce(), run.seal, file_header, run.work);
    if (status == TransformStatus::Done)
      written = WritePending(run.output, file_header.Bytes, HeaderSize) &&
                WritePending(run.output, run.work.Data, run.work.Length);
  }
  std::free(run.work.Data);
  run.work.Data = nullptr;
  switch (status) {
    case TransformStatus::Done:
      break;
    case TransformStatus::NotRestored:
      console.Print(NotRestored);
      return StatusNotRestored;
    case TransformStatus::NoMemory:
      console.Print(NoMemory);
      return StatusNoMemory;
    case TransformStatus::TooLarge:
      console.Printf(TooLarge, name);
      return StatusFileError;
  }

  if (!written || !CommitPending(run.output, run.input)) {
    console.Printf(WriteError, output_name.c_str());
    return StatusFileError;
  }
  return StatusDone;
}

}  // namespace kelvaro
