/*
 * Drives the binary through a PtyProcess, and builds or opens containers by calling the library
 * directly. RunTool hands over to RunToolAt, which starts the program, types the keys if there are
 * any, waits for the end and then collects the screen. StreamOf reuses CraftContainer to decrypt.
 */
#include "tool_harness.h"

#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "cipher/seal.h"
#include "container/file_header.h"
#include "keys/derive_key.h"

namespace kelvaro::test {

ToolRun RunTool(const TempDir& dir, const std::vector<std::string>& args,
                const std::optional<std::string>& keys, ChildSetup setup) {
  return RunToolAt(KELVARO_BINARY, dir, args, keys, std::move(setup));
}

ToolRun RunToolAt(const std::string& binary, const TempDir& dir,
                  const std::vector<std::string>& args, const std::optional<std::string>& keys,
                  ChildSetup setup) {
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  if (setup.directory.empty()) setup.directory = dir.Path();
  PtyProcess p;
  p.StartProgram(argv, setup);
  ToolRun run;
  // Without keys asked_password stays false, even if the tool did ask. With keys, nothing is typed
  // unless raw mode was seen.
  if (keys) {
    run.asked_password = p.WaitForRawMode(20000);
    if (run.asked_password) p.Type(*keys);
  }
  run.status = ToolStatus(p.Finish(300000));
  run.screen = p.Screen();
  return run;
}

std::string CopyOfBinary(const TempDir& dir) {
  const std::string copy = dir.File("kelvaro");
  WriteFile(copy, ReadFile(KELVARO_BINARY));
  chmod(copy.c_str(), 0755);
  return copy;
}

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

std::string Plain(const std::string& screen) {
  std::string s;
  for (size_t k = 0; k < screen.size(); ++k) {
    if (screen[k] == '\x1b' && k + 1 < screen.size() && screen[k + 1] == '[') {
      // Steps over the '[' first, as it lies between '@' and '~' itself and would end the scan at
      // once. k stops on the final byte, which the loop's ++k then passes.
      k += 2;
      while (k < screen.size() && !(screen[k] >= '@' && screen[k] <= '~')) ++k;
    } else if (screen[k] == '\x1b' && k + 1 < screen.size() && screen[k + 1] == ']') {
      while (k < screen.size() && screen[k] != '\x07') ++k;
    } else {
      s += screen[k];
    }
  }
  return s;
}

std::string CraftContainer(const std::string& typed_password, uint32_t nonce, uint8_t packed,
                           uint32_t unpacked_size, const std::string& payload_before_encryption) {
  uint8_t buffer[PasswordCapacity] = {};
  // The password must not be longer than PasswordCapacity; the rest of the buffer stays zero.
  std::memcpy(buffer, typed_password.data(), typed_password.size());
  Key key;
  KeyFromPassword(key, buffer);
  SealContext seal;
  SealInit(seal, key.Word, nonce);
  FileHeader header;
  BuildHeader(header, nonce, unpacked_size);
  header.Bytes[HeaderOffset::Packed] = packed;
  std::string payload = payload_before_encryption;
  SealXor(seal, reinterpret_cast<uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size()),
          0);
  return std::string(reinterpret_cast<char*>(header.Bytes), HeaderSize) + payload;
}

std::string StreamOf(const std::string& container, const std::string& typed_password) {
  if (container.size() < HeaderSize) return {};
  const HeaderFields fields = ReadHeader(reinterpret_cast<const uint8_t*>(container.data()));
  // Applying the same key and nonce again undoes the encryption, so the nonce comes from the
  // container's own header. The 1 and 0 reach only the new header, which is cut off below.
  const std::string crafted =
      CraftContainer(typed_password, fields.Nonce, 1, 0, container.substr(HeaderSize));
  return crafted.substr(HeaderSize);
}

}  // namespace kelvaro::test
