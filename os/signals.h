// Clean-up when a signal ends the run: the clean-ups registered run (the pending output removes
// its temporary name, the app has the terminal put back), and the process ends by the same signal.
#pragma once

namespace kelvaro::os {

// Handlers for every signal whose default action ends the process, for the whole run, except those
// that were ignored when the process started, which stay ignored; SIGXFSZ is ignored so that a
// file-size limit shows as a write error.
void InstallSignalHandlers();

// Keeps those signals out of the calling thread for its lifetime. Threads of the pipeline hold
// them for good, so that a signal is always taken by the main thread; hold them while creating a
// thread too, as a new thread starts with its creator's mask and could otherwise take a signal
// before it holds them itself.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  unsigned long previous_[16];  // the previous mask, as large as any sigset_t
};

// A clean-up for the signal path: async-signal-safe, and never stopping the process.
using SignalCleanup = void (*)();
// The fixed table's size: one clean-up for each part of the run that leaves something behind.
constexpr int MaxSignalCleanups = 4;
// Adds cleanup to the table, for the rest of the process; a signal that ends the run runs them
// all, the last added first. Adding one twice adds it once. False when the table is full. Not
// from a signal handler.
bool AddSignalCleanup(SignalCleanup cleanup);

// For a handler that ends or stops the process by its own signal: takes sig's default action
// now (the handler reset to the default, sig unblocked and raised), and holds sig again once the
// process goes on (a stop, continued).
void RaiseByDefault(int sig);

}  // namespace kelvaro::os
