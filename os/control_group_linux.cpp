#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "os/control_group.h"

namespace kelvaro::os {
namespace {

// True when the comma-separated list names name.
bool ListHas(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const size_t end = std::min(list.find(','), list.size());
    if (list.substr(0, end) == name) return true;
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return false;
}

// The group's path in the hierarchy named by controller, from /proc/self/cgroup's
// "id:controllers:path" lines; v2's has the empty controller list.
std::string GroupPath(const std::string& root, const char* controller) {
  std::string text(16384, '\0');
  if (!ReadSmallFile(root + "/proc/self/cgroup", text.data(), text.size())) return {};
  text.resize(std::strlen(text.c_str()));
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view list = line.substr(a + 1, b - a - 1);
    if (controller == nullptr ? list.empty() : ListHas(list, controller))
      return std::string(line.substr(b + 1));
  }
  return {};
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// A mountinfo field with the kernel's octal escapes (\040 for a space) undone.
std::string Unescaped(std::string_view field) {
  std::string out;
  for (size_t k = 0; k < field.size(); ++k) {
    if (field[k] == '\\' && k + 3 < field.size() && IsOctal(field[k + 1]) &&
        IsOctal(field[k + 2]) && IsOctal(field[k + 3])) {
      out += static_cast<char>((field[k + 1] - '0') * 64 + (field[k + 2] - '0') * 8 +
                               (field[k + 3] - '0'));
      k += 3;
    } else {
      out += field[k];
    }
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const size_t end = std::min(line.find(' '), line.size());
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return fields;
}

// Where the hierarchy is mounted and which of its groups the mount shows (mountinfo's mount
// point and root), for the group at path; false when no mount shows it.
bool MountOf(const std::string& root, const char* controller, const std::string& path,
             std::string* mount_point, std::string* mount_root) {
  std::string text(1 << 16, '\0');
  if (!ReadSmallFile(root + "/proc/self/mountinfo", text.data(), text.size())) return false;
  text.resize(std::strlen(text.c_str()));
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::vector<std::string_view> f = Fields(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // "id parent dev root mount-point options [optional...] - type source super-options"
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 3 >= f.size()) continue;
    const std::string_view type = f[dash + 1];
    if (controller == nullptr) {
      if (type != "cgroup2") continue;
    } else {
      if (type != "cgroup" || !ListHas(f[dash + 3], controller)) continue;
    }
    const std::string shown = Unescaped(f[3]);
    // The mount shows the group only when it lies under the mount's root.
    if (shown != "/" && path != shown && path.rfind(shown + "/", 0) != 0) continue;
    *mount_point = Unescaped(f[4]);
    *mount_root = shown == "/" ? "" : shown;
    return true;
  }
  return false;
}

}  // namespace

bool ReadSmallFile(const std::string& path, char* out, size_t room) {
  // Plain reads: a file stream's first use would start the locale machinery, half a millisecond
  // of every run.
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

std::vector<std::string> ControlGroupDirectories(const std::string& root, const char* controller) {
  std::string path = GroupPath(root, controller);
  if (path.empty() || path[0] != '/') return {};
  std::string mount_point, mount_root;
  if (!MountOf(root, controller, path, &mount_point, &mount_root)) return {};
  path.erase(0, mount_root.size());
  std::vector<std::string> dirs;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    dirs.push_back(root + mount_point + (path == "/" ? "" : path));
    if (path.empty() || path == "/") break;
    path.erase(path.rfind('/'));
  }
  return dirs;
}

}  // namespace kelvaro::os
