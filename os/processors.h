// How many processors this process may really use.
#pragma once

namespace kelvaro::os {

// The processors in the process's CPU affinity, further limited by a CPU quota of its control
// group (cgroup v2 cpu.max or v1 cfs quota), rounded up; at least 1.
unsigned UsableProcessors();

}  // namespace kelvaro::os
