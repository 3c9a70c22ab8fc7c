#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "os/signals.h"

namespace kelvaro::os {
namespace {

// Every signal whose default action ends the process (SIGKILL aside, which cannot be caught),
// the real-time ones included.
void FillTerminating(sigset_t* set) {
  sigemptyset(set);
  for (int s : {SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS})
    sigaddset(set, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(set, s);
}

// Written before it is counted, so the handler only ever calls a clean-up that is complete.
std::atomic<SignalCleanup> cleanups[MaxSignalCleanups];
std::atomic<int> cleanup_count{0};
static_assert(std::atomic<SignalCleanup>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free,
              "the handler reads the table");

void OnSignal(int sig) {
  for (int k = cleanup_count.load(std::memory_order_acquire); k-- > 0;)
    cleanups[k].load(std::memory_order_relaxed)();
  // End by the same signal so the exit status tells what happened.
  RaiseByDefault(sig);
  _exit(128 + sig);
}

}  // namespace

void InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  FillTerminating(&sa.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&sa.sa_mask, s) != 1) continue;
    // A signal ignored when we were started stays ignored, as the starter asked (nohup's SIGHUP,
    // SIGINT and SIGQUIT for a background job of a shell without job control).
    struct sigaction previous {};
    if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(s, &sa, nullptr);
  }
  signal(SIGXFSZ, SIG_IGN);
}

SignalsHeld::SignalsHeld() {
  static_assert(sizeof previous_ >= sizeof(sigset_t));
  sigset_t set, previous;
  FillTerminating(&set);
  // Faults of the thread itself must still reach it.
  for (int s : {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS}) sigdelset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  std::memcpy(previous_, &previous, sizeof previous);
}

SignalsHeld::~SignalsHeld() {
  sigset_t previous;
  std::memcpy(&previous, previous_, sizeof previous);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool AddSignalCleanup(SignalCleanup cleanup) {
  const int n = cleanup_count.load(std::memory_order_relaxed);
  for (int k = 0; k < n; ++k)
    if (cleanups[k].load(std::memory_order_relaxed) == cleanup) return true;
  if (n == MaxSignalCleanups) return false;
  cleanups[n].store(cleanup, std::memory_order_relaxed);
  cleanup_count.store(n + 1, std::memory_order_release);
  return true;
}

void RaiseByDefault(int sig) {
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace kelvaro::os
