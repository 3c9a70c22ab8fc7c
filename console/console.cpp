#include "console/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console/terminal.h"

namespace kelvaro::console {

Console* ActiveConsole = nullptr;

Console::Console(const char* title) {
  Init();
  SetTitle(title);
}

Console::~Console() {
  PromptDone();
  RestoreAttribute();
  if (title_pushed_) terminal::PopTitle(output_handle_);
  terminal::KeySourceGiveBack();
}

void Console::Init() {
  input_handle_ = 0;
  output_handle_ = 1;
  error_handle_ = 2;
  output_is_terminal_ = terminal::IsTerminal(output_handle_);
  saved_attribute_ = DefaultAttribute;
}

bool Console::SetTitle(const char* title) {
  if (!output_is_terminal_) return false;
  // Pushed only before the first change, so the destructor's single pop brings back the user's
  // title however often this runs.
  if (!title_pushed_) {
    terminal::PushTitle(output_handle_);
    title_pushed_ = true;
    terminal::NoteOutputInUse(output_handle_, true);
  }
  terminal::SetTitle(output_handle_, title);
  return true;
}

bool Console::SetAttribute(uint8_t attribute) {
  if (!output_is_terminal_) return false;
  // Noted before the colour changes, so that RestoreAfterSignal already knows which descriptor to
  // reset.
  terminal::NoteOutputInUse(output_handle_, title_pushed_);
  // 0x07 means the terminal's own colours, so it sends a reset, not explicit light grey.
  if (attribute == saved_attribute_)
    terminal::ResetColour(output_handle_);
  else
    terminal::SetColour(output_handle_, attribute);
  return true;
}

bool Console::RestoreAttribute() { return SetAttribute(saved_attribute_); }

bool Console::Write(const char* text) {
  WriteBytes(text, std::strlen(text));
  return true;
}

void Console::WriteBytes(const char* text, size_t n) {
  if (n > 0) terminal::WriteText(output_handle_, text, n);
}

void Console::Print(const char* text) {
  RestoreAttribute();
  const char* p = text;
  // Text ahead of the first tag is written in the saved attribute.
  if (*p != TagByte) {
    const char* end = std::strchr(p, TagByte);
    const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    WriteBytes(p, n);
    p += n;
  }
  while (*p != '\0') {
    while (*p == TagByte) ++p;  // a run of tag bytes is one tag
    if (*p == '\0') break;      // a trailing tag does nothing
    // The byte after the tag is consumed unprinted: 0x17 0x0E "Hi" sets 0x0E, then writes "Hi".
    // Attribute 0x17 cannot be given, as the loop above skips it as a tag.
    SetAttribute(static_cast<uint8_t>(*p++));
    const char* end = std::strchr(p, TagByte);
    const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    WriteBytes(p, n);
    p += n;
  }
}

void Console::ShowProgress(const char* text, uint64_t stopped) {
  if (output_is_terminal_) terminal::ShowProgress(output_handle_, text, stopped);
}

int Console::Columns() const { return output_is_terminal_ ? terminal::Columns(output_handle_) : 0; }

void Console::StartLineAgain() {
  if (output_is_terminal_)
    terminal::ClearLine(output_handle_);
  else
    WriteBytes("\n", 1);
}

void Console::EraseProgress() {
  if (output_is_terminal_) terminal::EraseProgress(output_handle_);
}

void Console::PromptOn(int terminal_fd) {
  if (output_is_terminal_ || prompt_output_handle_ >= 0 || terminal_fd < 0 ||
      !terminal::IsTerminal(terminal_fd))
    return;
  prompt_output_handle_ = output_handle_;
  output_handle_ = terminal_fd;
  output_is_terminal_ = true;
}

void Console::PromptDone() {
  if (prompt_output_handle_ < 0) return;
  output_handle_ = prompt_output_handle_;
  output_is_terminal_ = false;
  prompt_output_handle_ = -1;
  // The prompt's line ended in the terminal's own colours: nothing is left to reset there.
  terminal::NoteOutputInUse(-1, false);
}

void Console::Printf(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  // At most 1024 bytes with the terminating zero, as the tool's messages have always been cut.
  std::vsnprintf(buffer, 1024, format, args);
  va_end(args);
  // Tags are parsed after the cut, so tag and attribute bytes count towards the limit.
  Print(buffer);
}

}  // namespace kelvaro::console
