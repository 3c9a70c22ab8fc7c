// Clean-up when a signal ends the run: the pending output's temporary name (if it has one at that
// moment) is removed, the terminal is put back, and the process ends by the same signal.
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

// The name the signal path must remove, or null; set and cleared only with the signals held.
void SetNameToRemove(const char* name);

}  // namespace kelvaro::os
