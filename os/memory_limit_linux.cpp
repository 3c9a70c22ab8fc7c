#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/control_group.h"
#include "os/memory_limit.h"

namespace kelvaro::os {
namespace {

constexpr unsigned long long NoLimitFrom = 1ull << 62;

// The limit in a group's file: a number of bytes, or "max" (v2) for none; a file that is
// missing or unreadable sets none either.
uint64_t LimitIn(const std::string& path) {
  char text[64];
  if (!ReadSmallFile(path, text, sizeof text) || std::strncmp(text, "max", 3) == 0)
    return NoMemoryLimit;
  char* end;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // v1 shows the absence of a limit as the largest count of pages its counter holds.
  if (end == text || errno != 0 || text[0] == '-' || value >= NoLimitFrom) return NoMemoryLimit;
  return value;
}

uint64_t SmallestIn(const std::vector<std::string>& dirs, const char* const* files) {
  uint64_t limit = NoMemoryLimit;
  for (const std::string& dir : dirs)
    for (const char* const* file = files; *file != nullptr; ++file)
      limit = std::min(limit, LimitIn(dir + "/" + *file));
  return limit;
}

}  // namespace

uint64_t MemoryLimit(const std::string& root) {
  // v1's memory.memsw.limit_in_bytes counts swap as well and is never below
  // memory.limit_in_bytes, so it never lowers the limit.
  static constexpr const char* V1Files[] = {"memory.limit_in_bytes", nullptr};
  static constexpr const char* V2Files[] = {"memory.max", "memory.high", nullptr};
  try {
    return std::min(SmallestIn(ControlGroupDirectories(root, "memory"), V1Files),
                    SmallestIn(ControlGroupDirectories(root, nullptr), V2Files));
  } catch (...) {  // no memory for the paths: then there is none to plan either
    return 0;
  }
}

uint64_t ResidentBytes() {
  // statm: "size resident shared ..." in pages.
  char text[256];
  if (!ReadSmallFile("/proc/self/statm", text, sizeof text)) return 0;
  char* end;
  std::strtoull(text, &end, 10);
  const unsigned long long pages = std::strtoull(end, nullptr, 10);
  const long page = sysconf(_SC_PAGESIZE);
  return pages * static_cast<uint64_t>(page > 0 ? page : 4096);
}

}  // namespace kelvaro::os
