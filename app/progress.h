// The progress of a long run, on a terminal: one line below the prompt (percent, amount done of
// the total, rate, time left), shown once the work has taken about a second, updated a few times
// a second, and erased completely when the report ends, so the screen is then as if it had never
// been there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "console/console.h"

namespace kelvaro::app {

class ProgressReport {
 public:
  // Reports done (bytes read, or restored) against total. Nothing is shown unless console's output
  // is a terminal; a report that cannot get a thread shows nothing either.
  ProgressReport(console::Console& console, const std::atomic<uint64_t>& done, uint64_t total);
  // Stops the report and erases its line; call before anything else is printed. Idempotent.
  void Finish();
  ~ProgressReport() { Finish(); }
  ProgressReport(const ProgressReport&) = delete;
  ProgressReport& operator=(const ProgressReport&) = delete;

 private:
  void Run();

  console::Console& console_;
  const std::atomic<uint64_t>& done_;
  uint64_t total_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

// The line for done of total bytes after seconds on a terminal of the given width: the longest of
// " 42%  1.4 GB of 3.4 GB  350 MB/s  6 s left", the same without the rate, without the time left,
// or the percent alone that leaves two columns free; an empty line when not even the percent fits.
void FormatProgress(char* out, size_t room, uint64_t done, uint64_t total, double seconds,
                    int columns);

}  // namespace kelvaro::app
