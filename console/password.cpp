#include "console/password.h"

#include "console/console.h"
#include "console/terminal.h"

namespace kelvaro::console {

const char DecoyTable[95] =
    "~!@#$%^&*()_+`1234567890-=qwertyuiop[]asdfghjkl;'\\zxcvbnm,./"
    "QWERTYUIOP{}ASDFGHJKL:\"|ZXCVBNM<>?";

namespace {

// clang-format off
constexpr char Prompt[] = "\x17\x0e" "Enter password: ";  // yellow; the cursor stays on the line
constexpr char Decoy[]  = "\x17\x08%c";                  // dark grey
// clang-format on

// Nothing depends on the decoy sequence; any generator seeded from the clock serves.
class DecoyGenerator {
 public:
  explicit DecoyGenerator(uint64_t seed) : state_(seed | 1) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<uint32_t>(state_ >> 32);
  }

 private:
  uint64_t state_;
};

}  // namespace

bool ReadPassword(uint8_t* buffer, uint32_t capacity) {
  DecoyGenerator decoys(terminal::ClockSeed());
  // Raw mode for the whole entry, set before the prompt: the terminal echoes a key when it
  // arrives, so keys typed ahead would show in the clear if the mode were restored between keys.
  // The prompt is shown only once keys can be read (a run started in the background waits here
  // until it is brought to the foreground). Without a terminal there is no entry, and no prompt.
  if (!terminal::KeySourceOpen()) {
    buffer[0] = 0;
    return false;
  }
  // The prompt and the decoys go where the keys are typed, whatever standard output is.
  ActiveConsole->PromptOn(terminal::KeySourceTerminal());
  ActiveConsole->Print(Prompt);
  uint32_t answered = 0;  // decoys shown, one per key read
  auto echo = [&] {
    ActiveConsole->Printf(Decoy, DecoyTable[decoys.Next() % 94]);
    ++answered;
  };
  // Stopped and continued, the entry goes on where it was: the prompt again on a clean line,
  // with one fresh decoy for each key read so far, so that the user sees it was not lost.
  auto show_again = [&] {
    ActiveConsole->StartLineAgain();
    ActiveConsole->Print(Prompt);
    const uint32_t shown = answered;
    answered = 0;
    while (answered < shown) echo();
  };
  auto next_key = [&] {
    int code;
    while ((code = terminal::KeySourceReadKey()) == terminal::KeySourceContinued) show_again();
    return code;
  };
  bool complete = true;
  bool ended_by_enter = false;
  uint32_t count = 0;
  while (complete && count < capacity) {
    const int code = next_key();
    if (code < 0) {
      complete = false;
      break;
    }
    if (code == 13) {
      ++count;
      ended_by_enter = true;
      break;
    }
    buffer[count] = static_cast<uint8_t>(code);
    echo();
    ++count;
  }
  // Keys past the last kept one, up to Enter, are read and dropped (each still answered by a
  // decoy), so that the rest of a long passphrase never reaches the shell.
  if (complete && count == capacity && !ended_by_enter) {
    for (int code; (code = next_key()) != 13;) {
      if (code < 0) break;  // the end of input after a full entry still leaves it complete
      echo();
    }
  }
  if (complete) {
    buffer[count - 1] = 0;
  } else {
    buffer[count < capacity ? count : capacity - 1] = 0;
  }
  // Echo stays off for the rest of the run: keys typed after Enter are never shown, and the
  // terminal is given back at exit without them.
  terminal::KeySourceClose();
  ActiveConsole->Print("\n");
  ActiveConsole->PromptDone();
  return complete;
}

}  // namespace kelvaro::console
