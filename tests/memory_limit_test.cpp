// The memory limit read from control groups laid out in a temporary directory as the kernel
// shows them: v1 and v2, nested groups, "max", memory.high, a mount that shows only part of its
// hierarchy, and files that are missing.
#include "os/memory_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "os/control_group.h"
#include "test_dir.h"

namespace kelvaro {
namespace {

// Builds a small fake root for each case, with proc/self/cgroup, proc/self/mountinfo and the limit
// files, and passes that root to the os functions, so the machine's own groups play no part. The
// cgroup text names the group in each hierarchy, mountinfo tells where that hierarchy appears, and
// the two together give the directories whose limits count. The first test checks the one number
// that comes out of them, the second the list of directories and its order.
constexpr uint64_t MiB = uint64_t{1} << 20;
// This is 2^63 - 4096, an ordinary number to a parser, yet a group with nothing smaller must come
// out as os::NoMemoryLimit and not as this value.
constexpr char V1Unlimited[] = "9223372036854771712\n";  // what v1 shows without a limit

// In each line the fourth field is the part of the hierarchy that is mounted and the fifth the
// mount point; the filesystem type and its options follow the dash. The tmpfs line is the parent
// of the others and no hierarchy itself, and v1 controllers are told apart by the last field.
constexpr char Mounts[] =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime shared:12 - cgroup cgroup rw,memory\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime shared:13 - cgroup2 cgroup2 rw\n";

struct Case {
  const char* name;
  std::string cgroup;                                      // /proc/self/cgroup; "" for none
  // Written even when empty, so "" means a file without mounts, not a missing file.
  std::string mountinfo;                                   // /proc/self/mountinfo
  // Paths have no leading slash, and only the directories these paths need are made.
  std::vector<std::pair<std::string, std::string>> files;  // under the root
  // In bytes, or os::NoMemoryLimit where nothing readable sets one.
  uint64_t limit;
};

// The smallest number on the way up wins, wherever it stands: with 64 MiB on /a/b, 16 MiB on /a
// and the unlimited value at the mount, the result is 16 MiB. For the partial mount, /docker/c1 is
// cut from /docker/c1/inner, which leaves inner below the mount point. The \040 in a mount point
// is mountinfo's octal escape for a space, so the file is laid out under "c g".
TEST(MemoryLimit, TheSmallestOverTheGroupAndItsAncestors) {
  const Case cases[] = {
      {"v1, the group's own",
       "4:memory:/a\n1:cpu:/\n0::/\n",
       Mounts,
       {{"sys/fs/cgroup/memory/memory.limit_in_bytes", V1Unlimited},
        {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "33554432\n"}},
       32 * MiB},
      {"v1, an ancestor's is smaller",
       "4:memory:/a/b\n0::/\n",
       Mounts,
       {{"sys/fs/cgroup/memory/memory.limit_in_bytes", V1Unlimited},
        {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "16777216\n"},
        {"sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", "67108864\n"}},
       16 * MiB},
      {"v1, none set anywhere",
       "4:memory:/a\n0::/\n",
       Mounts,
       {{"sys/fs/cgroup/memory/memory.limit_in_bytes", V1Unlimited},
        {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", V1Unlimited}},
       os::NoMemoryLimit},
      {"v1 co-mounted with cpu",
       "3:cpu,memory:/g\n0::/\n",
       "30 25 0:30 / /sys/fs/cgroup/cpu,memory rw - cgroup cgroup rw,cpu,memory\n",
       {{"sys/fs/cgroup/cpu,memory/g/memory.limit_in_bytes", "50331648\n"}},
       48 * MiB},
      {"v2, memory.max below memory.high",
       "0::/s\n",
       "26 1 0:23 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/s/memory.max", "20971520\n"}, {"sys/fs/cgroup/s/memory.high", "max\n"}},
       20 * MiB},
      {"v2, memory.high below memory.max",
       "0::/s\n",
       "26 1 0:23 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/s/memory.max", "max\n"}, {"sys/fs/cgroup/s/memory.high", "25165824\n"}},
       24 * MiB},
      {"v2, nested: the parent's max, the child's unset",
       "0::/user.slice/run.scope\n",
       "26 1 0:23 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n",
       {{"sys/fs/cgroup/user.slice/memory.max", "41943040\n"},
        {"sys/fs/cgroup/user.slice/memory.high", "max\n"},
        {"sys/fs/cgroup/user.slice/run.scope/memory.max", "max\n"},
        {"sys/fs/cgroup/user.slice/run.scope/memory.high", "max\n"}},
       40 * MiB},
      {"v2 and v1 both: the smaller",
       "4:memory:/a\n0::/b\n",
       Mounts,
       {{"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "50331648\n"},
        {"sys/fs/cgroup/unified/b/memory.max", "29360128\n"}},
       28 * MiB},
      {"a mount that shows only the group's part of the hierarchy",
       "4:memory:/docker/c1/inner\n",
       "40 36 0:36 /docker/c1 /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
       {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "37748736\n"},
        {"sys/fs/cgroup/memory/inner/memory.limit_in_bytes", V1Unlimited}},
       36 * MiB},
      {"a mount point with a space in its name",
       "0::/s\n",
       "26 1 0:23 / /mnt/c\\040g rw - cgroup2 cgroup2 rw\n",
       {{"mnt/c g/s/memory.max", "44040192\n"}},
       42 * MiB},
      {"the group's files missing", "4:memory:/a\n0::/b\n", Mounts, {}, os::NoMemoryLimit},
      {"no hierarchy mounted", "4:memory:/a\n0::/\n", "", {}, os::NoMemoryLimit},
      {"no /proc/self/cgroup",
       "",
       Mounts,
       {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "33554432\n"}},
       os::NoMemoryLimit},
      {"a file that holds no number",
       "0::/s\n",
       "26 1 0:23 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/s/memory.max", "\n"}, {"sys/fs/cgroup/s/memory.high", "31457280\n"}},
       30 * MiB},
  };
  for (const Case& c : cases) {
    // A new directory for each case, since a smaller limit left by an earlier one would change the
    // result.
    test::TempDir dir;
    const std::string root = dir.Path();
    std::filesystem::create_directories(root + "/proc/self");
    // Left out altogether when empty, to test the absent file.
    if (!c.cgroup.empty()) test::WriteFile(root + "/proc/self/cgroup", c.cgroup);
    test::WriteFile(root + "/proc/self/mountinfo", c.mountinfo);
    for (const auto& [path, text] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
      test::WriteFile(root + "/" + path, text);
    }
    // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
    EXPECT_EQ(os::MemoryLimit(root), c.limit) << c.name;
  }
}

// The directories come from the group up to the mount, each under the root given.
TEST(MemoryLimit, TheGroupsDirectoriesFromItsOwnToTheMountedRoot) {
  // Only the two proc files are written here, so the paths expected below come from their text
  // alone; none of those directories exists.
  test::TempDir dir;
  const std::string root = dir.Path();
  std::filesystem::create_directories(root + "/proc/self");
  // The trailing slash of /d/ must not reach the result, nor add a directory to it.
  test::WriteFile(root + "/proc/self/cgroup", "4:memory:/a/b\n1:cpu:/c\n0::/d/\n");
  test::WriteFile(root + "/proc/self/mountinfo", Mounts);
  using Dirs = std::vector<std::string>;
  const std::string base = root + "/sys/fs/cgroup";
  EXPECT_EQ(os::ControlGroupDirectories(root, "memory"),
            (Dirs{base + "/memory/a/b", base + "/memory/a", base + "/memory"}));
  EXPECT_EQ(os::ControlGroupDirectories(root, "cpu"), (Dirs{base + "/cpu/c", base + "/cpu"}));
  // A null controller asks for the v2 hierarchy, the line that starts with 0::.
  EXPECT_EQ(os::ControlGroupDirectories(root, nullptr),
            (Dirs{base + "/unified/d", base + "/unified"}));
  // A controller that neither file mentions gives an empty list.
  EXPECT_EQ(os::ControlGroupDirectories(root, "pids"), Dirs{});
}

}  // namespace
}  // namespace kelvaro
