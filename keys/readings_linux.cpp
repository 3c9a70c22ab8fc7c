// This machine's entropy readings: the only code in keys/ that talks to the system. Each reading
// reflects the state of the system, the process or the thread at the moment it is taken; where no
// such state exists on Linux, the kernel's random source stands in, so a nonce is unpredictable.
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "keys/entropy.h"

namespace kelvaro {
namespace {

uint32_t KernelRandom() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != sizeof v) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    v = static_cast<uint32_t>(ts.tv_nsec);
  }
  return v;
}

timespec Clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return ts;
}

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }
uint32_t ThreadId() { return static_cast<uint32_t>(gettid()); }

uint32_t TickCount() {
  const timespec t = Clock(CLOCK_MONOTONIC);
  return static_cast<uint32_t>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

uint32_t TerminalBytesWaiting() {
  int waiting = 0;
  if (ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0) waiting = 0;
  return static_cast<uint32_t>(waiting);
}

uint32_t HeapAddress() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sbrk(0))); }

uint32_t RealTimeNanoseconds() { return static_cast<uint32_t>(Clock(CLOCK_REALTIME).tv_nsec); }

void CursorPosition(uint32_t xy[2]) {
  const timespec t = Clock(CLOCK_MONOTONIC);
  xy[0] = static_cast<uint32_t>(t.tv_sec);
  xy[1] = static_cast<uint32_t>(t.tv_nsec);
}

// Resident and virtual size of this process, in bytes, from /proc.
void OwnMemory(uint64_t* virtual_bytes, uint64_t* resident_bytes) {
  unsigned long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) pages = resident = 0;
    std::fclose(f);
  }
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  *virtual_bytes = pages * page;
  *resident_bytes = resident * page;
}

void MemoryStatus(uint32_t f[8]) {
  struct sysinfo s {};
  sysinfo(&s);
  const uint64_t unit = s.mem_unit ? s.mem_unit : 1;
  uint64_t own_virtual = 0, own_resident = 0;
  OwnMemory(&own_virtual, &own_resident);
  f[0] = 32;
  f[1] = s.totalram ? static_cast<uint32_t>(100 - s.freeram * 100 / s.totalram) : 0;
  f[2] = static_cast<uint32_t>(s.totalram * unit);
  f[3] = static_cast<uint32_t>(s.freeram * unit);
  f[4] = static_cast<uint32_t>((s.totalram + s.totalswap) * unit);
  f[5] = static_cast<uint32_t>((s.freeram + s.freeswap) * unit);
  f[6] = static_cast<uint32_t>(own_virtual);
  f[7] = static_cast<uint32_t>(own_resident);
}

uint64_t Hundreds(const timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 10000000u + static_cast<uint64_t>(t.tv_nsec) / 100;
}

uint64_t Hundreds(const timeval& t) {
  return static_cast<uint64_t>(t.tv_sec) * 10000000u + static_cast<uint64_t>(t.tv_usec) * 10;
}

// Start time of this process since boot, from /proc, in 100 ns units.
uint64_t ProcessStart() {
  unsigned long long ticks = 0;
  if (FILE* f = std::fopen("/proc/self/stat", "r")) {
    // Field 22; the command name in field 2 may hold spaces, so skip past its closing bracket.
    char line[1024];
    if (std::fgets(line, sizeof line, f)) {
      const char* p = line;
      for (const char* q = line; *q; ++q)
        if (*q == ')') p = q + 1;
      int field = 2;
      for (; *p && field < 22; ++p)
        if (*p == ' ') ++field;
      std::sscanf(p, "%llu", &ticks);
    }
    std::fclose(f);
  }
  const long hz = sysconf(_SC_CLK_TCK);
  return hz > 0 ? ticks * (10000000u / static_cast<unsigned long long>(hz)) : ticks;
}

void Times(int who, clockid_t cpu_clock, uint64_t t[4]) {
  struct rusage u {};
  getrusage(who, &u);
  t[0] = ProcessStart();
  t[1] = Hundreds(Clock(cpu_clock));  // no exit time while running: the CPU clock instead
  t[2] = Hundreds(u.ru_stime);
  t[3] = Hundreds(u.ru_utime);
}

void ThreadTimes(uint64_t t[4]) { Times(RUSAGE_THREAD, CLOCK_THREAD_CPUTIME_ID, t); }
void ProcessTimes(uint64_t t[4]) { Times(RUSAGE_SELF, CLOCK_PROCESS_CPUTIME_ID, t); }

void WorkingSetSizes(uint32_t* current, uint32_t* peak) {
  uint64_t own_virtual = 0, own_resident = 0;
  OwnMemory(&own_virtual, &own_resident);
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  *current = static_cast<uint32_t>(own_resident);
  *peak = static_cast<uint32_t>(static_cast<uint64_t>(u.ru_maxrss) * 1024);
}

const EntropyReadings Readings = {
    {KernelRandom, KernelRandom, ProcessId, ThreadId, TickCount, KernelRandom, TerminalBytesWaiting,
     KernelRandom, HeapAddress, KernelRandom, RealTimeNanoseconds},
    CursorPosition,
    MemoryStatus,
    ThreadTimes,
    ProcessTimes,
    WorkingSetSizes,
};

}  // namespace

const EntropyReadings& SystemReadings() { return Readings; }

}  // namespace kelvaro
