#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/control_group.h"
#include "os/processors.h"

namespace kelvaro::os {
namespace {

// The quota as a number of processors, or 0 when there is none (or none can be read).
unsigned QuotaProcessors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>((quota + period - 1) / period);
}

// The first number in path's text; false when there is none.
bool ReadNumber(const std::string& path, long long* value) {
  char text[64];
  if (!ReadSmallFile(path, text, sizeof text)) return false;
  char* end;
  errno = 0;
  *value = std::strtoll(text, &end, 10);
  return end != text && errno == 0;
}

unsigned CgroupLimit(const std::string& root) {
  const std::vector<std::string> v2 = ControlGroupDirectories(root, nullptr);
  if (!v2.empty()) {
    // "max 100000" or "QUOTA PERIOD".
    char text[64];
    if (ReadSmallFile(v2[0] + "/cpu.max", text, sizeof text) && std::strncmp(text, "max", 3) != 0) {
      char* end;
      const long long quota = std::strtoll(text, &end, 10);
      char* after;
      const long long period = std::strtoll(end, &after, 10);
      if (end != text && after != end) return QuotaProcessors(quota, period);
    }
  }
  const std::vector<std::string> v1 = ControlGroupDirectories(root, "cpu");
  if (!v1.empty()) {
    long long quota = 0, period = 0;
    if (ReadNumber(v1[0] + "/cpu.cfs_quota_us", &quota) &&
        ReadNumber(v1[0] + "/cpu.cfs_period_us", &period))
      return QuotaProcessors(quota, period);
  }
  return 0;
}

}  // namespace

unsigned ControlGroupProcessors(const std::string& root) {
  try {
    return CgroupLimit(root);
  } catch (...) {  // no memory for the paths: no limit known
    return 0;
  }
}

unsigned UsableProcessors() {
  unsigned n = 1;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  // No limit known (0) leaves the affinity alone to decide.
  const unsigned limit = ControlGroupProcessors("");
  if (limit != 0 && limit < n) n = limit;
  return n < 1 ? 1 : n;
}

}  // namespace kelvaro::os
