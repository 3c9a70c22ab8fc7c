#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/processors.h"

namespace kelvaro::os {
namespace {

// The quota as a number of processors, or 0 when there is none (or none can be read).
unsigned QuotaProcessors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>((quota + period - 1) / period);
}

// A small file of the kernel's as text, cut to room - 1 bytes; false when it cannot be read.
// Plain reads: a file stream's first use would start the locale machinery, half a millisecond
// of every run.
bool ReadText(const std::string& path, char* out, size_t room) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t n = 0;
  while (n + 1 < room) {
    const ssize_t r = read(fd, out + n, room - 1 - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  close(fd);
  out[n] = '\0';
  return n > 0;
}

std::string ControlGroupPath(const char* controller) {
  // Lines are "id:controllers:path"; v2 has the empty controller list.
  char text[8192];
  if (!ReadText("/proc/self/cgroup", text, sizeof text)) return {};
  for (char* line = text; *line != '\0';) {
    char* end = std::strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    char* a = std::strchr(line, ':');
    char* b = a == nullptr ? nullptr : std::strchr(a + 1, ':');
    if (b != nullptr) {
      const std::string list(a + 1, b);
      if (controller == nullptr
              ? list.empty()
              : ("," + list + ",").find(std::string(",") + controller + ",") != std::string::npos)
        return std::string(b + 1);
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  return {};
}

// The first number in path's text; false when there is none.
bool ReadNumber(const std::string& path, long long* value) {
  char text[64];
  if (!ReadText(path, text, sizeof text)) return false;
  char* end;
  errno = 0;
  *value = std::strtoll(text, &end, 10);
  return end != text && errno == 0;
}

unsigned CgroupLimit() {
  const std::string v2 = ControlGroupPath(nullptr);
  if (!v2.empty()) {
    // "max 100000" or "QUOTA PERIOD".
    char text[64];
    if (ReadText("/sys/fs/cgroup" + v2 + "/cpu.max", text, sizeof text) &&
        std::strncmp(text, "max", 3) != 0) {
      char* end;
      const long long quota = std::strtoll(text, &end, 10);
      char* after;
      const long long period = std::strtoll(end, &after, 10);
      if (end != text && after != end) return QuotaProcessors(quota, period);
    }
  }
  const std::string v1 = ControlGroupPath("cpu");
  if (!v1.empty()) {
    long long quota = 0, period = 0;
    if (ReadNumber("/sys/fs/cgroup/cpu" + v1 + "/cpu.cfs_quota_us", &quota) &&
        ReadNumber("/sys/fs/cgroup/cpu" + v1 + "/cpu.cfs_period_us", &period))
      return QuotaProcessors(quota, period);
  }
  return 0;
}

}  // namespace

unsigned UsableProcessors() {
  unsigned n = 1;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  unsigned limit = 0;
  try {
    limit = CgroupLimit();
  } catch (...) {  // no memory for the paths: the affinity alone decides
  }
  if (limit != 0 && limit < n) n = limit;
  return n < 1 ? 1 : n;
}

}  // namespace kelvaro::os
