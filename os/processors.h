// How many processors this process may really use.
#pragma once

#include <string>

namespace kelvaro::os {

// The processors in the process's CPU affinity, further limited by a CPU quota of its control
// group (cgroup v2 cpu.max or v1 cfs quota), rounded up; at least 1.
unsigned UsableProcessors();

// The CPU quota of the process's control group as processors, rounded up; 0 when there is none
// or none can be read. Every path is read under root: "" for the running system (/proc/self/cgroup
// and /sys/fs/cgroup), a directory of the same layout in tests.
unsigned ControlGroupProcessors(const std::string& root);

}  // namespace kelvaro::os
