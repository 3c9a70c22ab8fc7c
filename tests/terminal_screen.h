// A small model of a terminal's screen, for tests that must see what the user finally sees: text
// wraps at the last column, carriage return, line feed (to the start of the next row, as the
// terminal's own "\n" to "\r\n" has it) and backspace move the cursor, ESC [ K
// clears to the end of the line, ESC [ J to the end of the line and every row below it, other
// escape sequences change no text. A resize (as xterm and
// the Linux console do it) cuts rows to the new width and does not rewrap them. Every other byte
// takes one column (the texts of these tests are ASCII).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelvaro::test {

struct Resize {
  size_t at;    // offset in the raw output where the terminal took its new width
  int columns;  // the new width
};

// Every row the output leaves on a terminal of the given width (scrolled-off rows included), in
// order, without trailing blanks.
std::vector<std::string> RenderedRows(const std::string& raw, int columns,
                                      const std::vector<Resize>& resizes = {});

// The same rows joined with line feeds.
std::string Rendered(const std::string& raw, int columns = 80,
                     const std::vector<Resize>& resizes = {});

}  // namespace kelvaro::test
