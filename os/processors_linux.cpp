#include <sched.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "os/processors.h"

namespace kelvaro::os {
namespace {

// The quota as a number of processors, or 0 when there is none (or none can be read).
unsigned QuotaProcessors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>((quota + period - 1) / period);
}

std::string ControlGroupPath(const char* controller) {
  // Lines are "id:controllers:path"; v2 has the empty controller list.
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string list = line.substr(a + 1, b - a - 1);
    if (controller == nullptr
            ? list.empty()
            : ("," + list + ",").find(std::string(",") + controller + ",") != std::string::npos)
      return line.substr(b + 1);
  }
  return {};
}

unsigned CgroupLimit() {
  const std::string v2 = ControlGroupPath(nullptr);
  if (!v2.empty()) {
    std::ifstream in("/sys/fs/cgroup" + v2 + "/cpu.max");
    std::string quota;
    long long period = 0;
    if (in >> quota >> period && quota != "max") return QuotaProcessors(std::stoll(quota), period);
  }
  const std::string v1 = ControlGroupPath("cpu");
  if (!v1.empty()) {
    long long quota = 0, period = 0;
    std::ifstream q("/sys/fs/cgroup/cpu" + v1 + "/cpu.cfs_quota_us");
    std::ifstream p("/sys/fs/cgroup/cpu" + v1 + "/cpu.cfs_period_us");
    if (q >> quota && p >> period) return QuotaProcessors(quota, period);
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
  } catch (...) {  // an unreadable or odd control-group file: the affinity alone decides
  }
  if (limit != 0 && limit < n) n = limit;
  return n < 1 ? 1 : n;
}

}  // namespace kelvaro::os
