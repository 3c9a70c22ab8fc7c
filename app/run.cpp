#include "app/run.h"

#include <cstdlib>
#include <cstring>

#include "app/files.h"
#include "app/payload.h"
#include "cipher/seal.h"
#include "container/file_header.h"
#include "keys/derive_key.h"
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

// Largest length the 32-bit fields of the format can describe.
constexpr uint64_t FormatLimit = 0xFFFFFFFF;

// Everything the run holds; released (and the key material wiped) on every way out.
struct RunState {
  InputFile input;
  uint8_t* data = nullptr;
  uint8_t* work = nullptr;
  PendingOutput output;
  Key key{};
  SealContext seal;

  RunState() { std::memset(&seal, 0, sizeof seal); }
  ~RunState() {
    std::free(work);
    DiscardPending(output);
    std::free(data);
    CloseInput(input);
    SecureWipe(&key, sizeof key);
    SealWipe(seal);
  }
};

// malloc(0) may give a null pointer; one byte keeps "no memory" distinct from "nothing to hold".
uint8_t* Allocate(uint64_t n) { return static_cast<uint8_t*>(std::malloc(n ? n : 1)); }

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
  run.data = Allocate(length);
  if (run.data == nullptr) {
    console.Print(NoMemory);
    return StatusNoMemory;
  }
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
  const uint32_t nonce = decrypting ? header.Nonce : MakeNonce();
  SealInit(run.seal, run.key.Word, nonce);

  bool written;
  if (decrypting) {
    uint8_t* payload = run.data + HeaderSize;
    const uint32_t payload_length = static_cast<uint32_t>(length - HeaderSize);
    SealXor(run.seal, payload, payload_length, 0);
    if (header.Packed) {
      run.work = Allocate(header.UnpackedSize);
      if (run.work == nullptr) {
        console.Print(NoMemory);
        return StatusNoMemory;
      }
      const UnpackResult r = Unpack(payload, payload_length, run.work, header.UnpackedSize);
      if (r == UnpackResult::OutOfMemory) {
        console.Print(NoMemory);
        return StatusNoMemory;
      }
      if (r != UnpackResult::Restored) {
        console.Print(NotRestored);
        return StatusNotRestored;
      }
      written = WritePending(run.output, run.work, header.UnpackedSize);
    } else {
      written = WritePending(run.output, payload, payload_length);
    }
  } else {
    FileHeader file_header;
    BuildHeader(file_header, nonce, static_cast<uint32_t>(length));
    const size_t capacity = PackCapacity(length);
    run.work = Allocate(capacity);
    if (run.work == nullptr) {
      console.Print(NoMemory);
      return StatusNoMemory;
    }
    const size_t packed = Pack(run.data, length, run.work, capacity);
    if (packed == 0) {
      console.Print(NoMemory);
      return StatusNoMemory;
    }
    // Incompressible data just below 4 GiB packs to a little more, which no container can hold.
    if (packed > FormatLimit - HeaderSize) {
      console.Printf(TooLarge, name);
      return StatusFileError;
    }
    SealXor(run.seal, run.work, static_cast<uint32_t>(packed), 0);
    written = WritePending(run.output, file_header.Bytes, HeaderSize) &&
              WritePending(run.output, run.work, packed);
  }
  std::free(run.work);
  run.work = nullptr;

  if (!written || !CommitPending(run.output, run.input)) {
    console.Printf(WriteError, output_name.c_str());
    return StatusFileError;
  }
  return StatusDone;
}

}  // namespace kelvaro
