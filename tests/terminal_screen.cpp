/*
 * Replays raw output one byte at a time onto a growing list of rows, moving a cursor and
 * overwriting or cutting text as the bytes ask. The wrap after a full row is held back in a flag
 * until another character arrives, so the cursor stays inside the width. Rendered joins what
 * RenderedRows returns.
 */
#include "terminal_screen.h"

namespace kelvaro::test {

std::vector<std::string> RenderedRows(const std::string& raw, int columns,
                                      const std::vector<Resize>& resizes) {
  std::vector<std::string> rows(1);
  size_t row = 0, col = 0;
  size_t width = static_cast<size_t>(columns);
  bool wrap_next = false;  // the last column was written: the next character starts a new row
  size_t next_resize = 0;
  auto new_row = [&] {
    if (++row == rows.size()) rows.emplace_back();
  };
  for (size_t k = 0; k < raw.size(); ++k) {
    // A resize takes effect before the byte at its offset, so the list must be in ascending order;
    // one at or past the end of raw is never applied.
    while (next_resize < resizes.size() && resizes[next_resize].at <= k) {
      width = static_cast<size_t>(resizes[next_resize++].columns);
      for (std::string& r : rows)
        if (r.size() > width) r.resize(width);
      if (col >= width) col = width - 1;
      wrap_next = false;
    }
    const char c = raw[k];
    if (c == '\x1b' && k + 1 < raw.size() && raw[k + 1] == '[') {
      // A sequence cut off by the end of raw leaves final at zero, clears nothing and ends the
      // loop.
      size_t end = k + 2;
      while (end < raw.size() && !(raw[end] >= '@' && raw[end] <= '~')) ++end;
      const char final = end < raw.size() ? raw[end] : '\0';
      if ((final == 'K' || final == 'J') && rows[row].size() > col) rows[row].resize(col);
      if (final == 'J')  // and every row below the cursor's
        for (size_t r = row + 1; r < rows.size(); ++r) rows[r].clear();
      k = end;
    } else if (c == '\x1b' && k + 1 < raw.size() && raw[k + 1] == ']') {
      while (k < raw.size() && raw[k] != '\x07') ++k;
    } else if (c == '\r') {
      col = 0;
      wrap_next = false;
    } else if (c == '\n') {
      new_row();
      col = 0;
      wrap_next = false;
    } else if (c == '\b') {
      if (col > 0) --col;
      wrap_next = false;
    } else if (c == '\x07') {
    } else {
      if (wrap_next) {
        new_row();
        col = 0;
        wrap_next = false;
      }
      std::string& line = rows[row];
      if (line.size() < col) line.resize(col, ' ');
      if (col < line.size())
        line[col] = c;
      else
        line += c;
      // At width 80 the 80th character leaves col at 79, so a line feed right after it starts one
      // new row, not two.
      if (col + 1 == width)
        wrap_next = true;
      else
        ++col;
    }
  }
  for (std::string& r : rows)
    while (!r.empty() && r.back() == ' ') r.pop_back();
  return rows;
}

std::string Rendered(const std::string& raw, int columns, const std::vector<Resize>& resizes) {
  std::string out;
  const std::vector<std::string> rows = RenderedRows(raw, columns, resizes);
  for (size_t i = 0; i < rows.size(); ++i) out += (i ? "\n" : "") + rows[i];
  return out;
}

}  // namespace kelvaro::test
