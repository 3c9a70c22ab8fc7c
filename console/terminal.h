// Our small terminal layer: the only code that talks to the terminal or writes escape sequences.
// Colours use the 16-colour attribute byte (bits 0-3 foreground blue, green, red, intensity; bits
// 4-7 the same for the background).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro::terminal {

bool IsTerminal(int fd);

// Colour changes, writes and the title; all results are ignored, as for any console write.
void SetColour(int fd, uint8_t attribute);
void ResetColour(int fd);  // back to the terminal's own default colours
void PushTitle(int fd);    // saves the user's title on the terminal's title stack
void SetTitle(int fd, const char* title);
void PopTitle(int fd);

// Writes n bytes; control characters other than line feed and tab (C0, DEL and C1, the last
// both as raw bytes and as UTF-8) are written as '?' so that text from outside (a file name)
// cannot drive the terminal.
void WriteText(int fd, const char* text, size_t n);

// A seed for the decoy generator, from the clock.
uint64_t ClockSeed();

// The key source: the controlling terminal, in raw mode from Open to Close (no echo, no line
// editing, no signal keys, no flow control, no CR translation). Stopped in between (SIGTSTP,
// SIGTTIN, SIGTTOU), the terminal has its own mode back until the process is continued in the
// foreground. Open returns false when there is no terminal; ReadKey returns a byte 0-255, or -1
// at end of input or on any error.
bool KeySourceOpen();
int KeySourceReadKey();
void KeySourceClose();

// The progress line below the prompt: Show replaces what it showed before, Erase clears it
// completely and leaves the cursor at the start of that line, as if it had never been shown.
void ShowProgress(int fd, const char* text);
void EraseProgress(int fd);

// What the terminal needs back when a signal ends the process: the progress line erased, the
// saved input mode, the default colours and the user's title. Async-signal-safe, and never stops
// the process, even in the background.
void RestoreAfterSignal();

// Records that standard output is a terminal whose colours and title we changed, for
// RestoreAfterSignal.
void NoteOutputInUse(int fd, bool title_pushed);

}  // namespace kelvaro::terminal
