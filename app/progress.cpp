#include "app/progress.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "console/terminal.h"
#include "os/signals.h"

namespace kelvaro::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto ShownAfter = std::chrono::milliseconds(1000);
constexpr auto Every = std::chrono::milliseconds(250);

// Decimal units, as file managers and df -H show sizes.
void Amount(char* out, size_t room, double bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  int u = 0;
  while (bytes >= 1000 && u < 4) {
    bytes /= 1000;
    ++u;
  }
  std::snprintf(out, room, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
}

}  // namespace

void FormatProgress(char* out, size_t room, uint64_t done, uint64_t total, double seconds,
                    int columns) {
  if (done > total) total = done;  // the file grew while it was read
  const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  char have[32], all[32], rate[32], left[32] = "";
  Amount(have, sizeof have, static_cast<double>(done));
  Amount(all, sizeof all, static_cast<double>(total));
  const double per_second = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  Amount(rate, sizeof rate, per_second);
  if (per_second > 0)
    std::snprintf(left, sizeof left, "%.0f s left", static_cast<double>(total - done) / per_second);
  // The longest form that fits; two columns stay free, so that the line never reaches the last
  // column, where the terminal would wrap it.
  const int fits = columns - 2;
  char line[160];
  for (int form = 0; form < 4; ++form) {
    if (form == 0 && per_second > 0)
      std::snprintf(line, sizeof line, "%3d%%  %s of %s  %s/s  %s", percent, have, all, rate, left);
    else if (form == 1 && per_second > 0)
      std::snprintf(line, sizeof line, "%3d%%  %s of %s  %s", percent, have, all, left);
    else if (form == 2)
      std::snprintf(line, sizeof line, "%3d%%  %s of %s", percent, have, all);
    else if (form == 3)
      std::snprintf(line, sizeof line, "%3d%%", percent);
    else
      continue;
    const size_t n = std::strlen(line);
    if (n <= static_cast<size_t>(fits < 0 ? 0 : fits) && n < room) {
      std::memcpy(out, line, n + 1);
      return;
    }
  }
  if (room > 0) out[0] = '\0';
}

ProgressReport::ProgressReport(console::Console& console, const std::atomic<uint64_t>& done,
                               uint64_t total)
    : console_(console), done_(done), total_(total) {
  if (!console_.IsTerminal()) return;
  const os::SignalsHeld held;  // the thread starts with them held (see WorkerPool)
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {  // no thread: the run goes on without a report
  }
}

void ProgressReport::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (thread_.joinable()) thread_.join();
  console_.EraseProgress();
}

void ProgressReport::Run() {
  const os::SignalsHeld held;  // the main thread takes the signals, and erases the line then
  const auto start = Clock::now();
  // The rate and the time left count the time at work: a stop (Ctrl+Z, then fg) is left out.
  const uint64_t stopped_before = console::terminal::StoppedNanoseconds();
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_.wait_for(lock, ShownAfter, [&] { return stopping_; })) return;
  // A line that would first appear with all the work done (a slow sync of a small file, say)
  // tells nothing: it is not shown at all.
  if (done_.load(std::memory_order_relaxed) >= total_) return;
  do {
    // Read before the clock: a stop that ends after it changes it, and the line is not drawn.
    const uint64_t stopped = console::terminal::StoppedNanoseconds();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count() -
                           static_cast<double>(stopped - stopped_before) / 1e9;
    char line[128];
    // The width is read for every update, so a resized terminal gets a line that fits it (an
    // empty one when it is too narrow for any).
    FormatProgress(line, sizeof line, done_.load(std::memory_order_relaxed), total_, seconds,
                   console_.Columns());
    console_.ShowProgress(line, stopped);
  } while (!stop_.wait_for(lock, Every, [&] { return stopping_; }));
}

}  // namespace kelvaro::app
