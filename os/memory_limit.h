// The memory the process's control groups allow it, read once at the start of a run.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaro::os {

constexpr uint64_t NoMemoryLimit = UINT64_MAX;

// The smallest memory limit in force on the process: over its control group and the group's
// ancestors, cgroup v1's memory.limit_in_bytes and v2's memory.max and memory.high (past which
// the kernel reclaims and throttles). NoMemoryLimit when none is set or none can be read. root
// as for ControlGroupDirectories.
uint64_t MemoryLimit(const std::string& root = "");

// What the process has resident now, in bytes; 0 when it cannot be read.
uint64_t ResidentBytes();

}  // namespace kelvaro::os
