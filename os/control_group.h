// The process's control groups as the kernel shows them (/proc/self/cgroup, /proc/self/mountinfo):
// where their directories are, for reading their limits.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelvaro::os {

// The directories of the process's group in the hierarchy of controller (cgroup v1), or in the
// unified hierarchy (v2) when controller is null, and of its ancestors up to the mounted root,
// the group's own first; empty when there is none. Every path read and returned starts with
// root: "" for the system's, a directory laid out the same way for tests.
std::vector<std::string> ControlGroupDirectories(const std::string& root, const char* controller);

// A small file of the kernel's as text, cut to room - 1 bytes; false when it cannot be read.
bool ReadSmallFile(const std::string& path, char* out, size_t room);

}  // namespace kelvaro::os
