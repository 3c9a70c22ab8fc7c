// Our small terminal layer: the only code that talks to the terminal or writes escape sequences.
// Colours use the 16-colour attribute byte (bits 0-3 foreground blue, green, red, intensity; bits
// 4-7 the same for the background).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro::console::terminal {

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
// editing, no signal keys, no flow control, no CR translation). Open waits until the terminal is
// ours: started in the background, the process is stopped (SIGTTOU) until it is brought to the
// foreground, and only then takes the terminal's mode and sets raw mode. Open returns false when
// there is no terminal; ReadKey returns a byte 0-255, KeySourceContinued once after the entry was
// stopped and is going on again (in the foreground, raw), or -1 at end of input or on any error.
//
// Close ends the entry but keeps the terminal for the rest of the run in its own mode without
// echo (signal keys work), so keys typed while the run goes on are never shown; GiveBack, at the
// end of the run, discards the input still pending, so that none of it reaches the shell, and
// puts the terminal's own mode back. Stopped at any time in between (SIGTSTP, SIGTTIN, SIGTTOU),
// the terminal is given back the same way until the process is continued in the foreground;
// continued in the background, echo goes off again with the next progress update in the
// foreground. The signal path gives it back too (RestoreAfterSignal).
constexpr int KeySourceContinued = -2;
// Before the prompt, once the run knows it will ask: in the foreground, echo goes off at once and
// keys typed ahead are kept as typed (raw, but the signal keys still work), to be read at the
// prompt; in the background the terminal is left alone. Does nothing without a terminal.
void KeySourceAhead();
bool KeySourceOpen();
int KeySourceReadKey();
void KeySourceClose();
void KeySourceGiveBack();
// The key source's terminal descriptor while it is open (from Open to GiveBack), or -1.
int KeySourceTerminal();

// The time the process has spent stopped by the stop signals handled here (SIGTSTP, SIGTTIN,
// SIGTTOU, while the key source or the progress line is in use), in total: from each stop to its
// continuation.
uint64_t StoppedNanoseconds();

// The width of the terminal at fd in columns, read afresh on every call; 0 when fd is not a
// terminal or does not know its size.
int Columns(int fd);

// Goes back to the start of the cursor's line and clears it.
void ClearLine(int fd);

// The progress line below the prompt: Show replaces what it showed before, Erase clears it
// completely and leaves the cursor at the start of that line, as if it had never been shown, also
// on a terminal that re-wrapped the line into several rows when it was narrowed.
// Nothing is drawn while the process is in the background, and a line the terminal cannot take
// at once (its output stopped) is skipped, so a drawing never waits. While a line is up, a stop
// (Ctrl+Z, SIGTSTP, SIGTTIN, SIGTTOU) erases it before the process stops; the next Show draws it
// again once the process is in the foreground. The line is drawn in the terminal's own colours; its
// text is the tool's own (no control characters). Show may be called from another thread than the
// others. stopped is StoppedNanoseconds() as the text was made: a text made before a stop that has
// ended since is not drawn, as its rate would count the stop.
void ShowProgress(int fd, const char* text, uint64_t stopped);
void EraseProgress(int fd);

// What the terminal needs back when a signal ends the process: the progress line erased, the
// saved input mode, the default colours and the user's title. Async-signal-safe; never stops the
// process, even in the background, and never waits for a terminal whose output is stopped: what
// it cannot take at once is skipped.
void RestoreAfterSignal();

// Records that standard output is a terminal whose colours and title we changed, for
// RestoreAfterSignal.
void NoteOutputInUse(int fd, bool title_pushed);

}  // namespace kelvaro::console::terminal
