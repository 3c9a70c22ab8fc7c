// The one process-wide console object: prints text with in-band colour tags, sets the title and
// puts the terminal's colours (and title) back at exit.
//
// Tagged text: the tag byte 0x17 followed by an attribute byte switches the colour for the text
// behind it. A run of tag bytes acts as one tag; text before the first tag is printed in the saved
// attribute; a tag at the very end does nothing; the last attribute stays in force until the next
// print.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro::console {

constexpr char TagByte = 0x17;

class Console {
 public:
  // Init, then SetTitle(title).
  explicit Console(const char* title);
  // RestoreAttribute, the user's title back on a terminal, and the terminal the password was read
  // from given back (the keys typed during the run discarded, its own mode back).
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Takes the standard descriptors and notes whether the output is a terminal. A terminal cannot
  // report its colours, so the saved attribute stands for "the terminal's own default colours".
  void Init();
  bool SetTitle(const char* title);
  bool SetAttribute(uint8_t attribute);
  bool RestoreAttribute();
  // Writes the text as it is (no tag processing) at the current attribute.
  bool Write(const char* text);
  void Print(const char* text);
  // The one-line progress report below the prompt, on a terminal only (nothing otherwise).
  bool IsTerminal() const { return output_is_terminal_; }
  // The terminal's width now, in columns; 0 when the output is not a terminal or has no size.
  int Columns() const;
  // stopped: terminal::StoppedNanoseconds() as the text was made.
  void ShowProgress(const char* text, uint64_t stopped);
  void EraseProgress();
  // Text goes on from the start of a clean line: on a terminal the cursor's line is cleared, in
  // plain output a new line begins.
  void StartLineAgain();
  // While the password is read: when the output is not a terminal, the prompt and its decoys go to
  // the terminal the keys come from (terminal_fd, -1 for none) instead, in colour. PromptDone
  // sends the text that follows to the output again.
  void PromptOn(int terminal_fd);
  void PromptDone();
  // "%s", "%d", "%u" and "%c"; a result longer than 1023 characters is cut there.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  void WriteBytes(const char* text, size_t n);

  int output_handle_ = 1;
  int input_handle_ = 0;
  int error_handle_ = 2;
  uint8_t saved_attribute_ = DefaultAttribute;
  bool output_is_terminal_ = false;
  bool title_pushed_ = false;
  int prompt_output_handle_ = -1;  // the output while PromptOn has the prompt elsewhere, or -1

  // Light grey on black, the console default that "the terminal's own colours" stands for.
  static constexpr uint8_t DefaultAttribute = 0x07;
};

// Everything prints through this pointer; the driver points it at the one Console first thing.
extern Console* ActiveConsole;

}  // namespace kelvaro::console
