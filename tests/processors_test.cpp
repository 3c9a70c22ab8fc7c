// The control group's CPU quota, read from files laid out as the kernel lays them out (cgroup v2's
// cpu.max "QUOTA PERIOD" or "max PERIOD"; v1's cpu.cfs_quota_us and cpu.cfs_period_us, -1 for
// none) under a temporary root: a quota is rounded up to whole processors, and whatever is
// missing, unlimited or unreadable means no limit (0).
#include "os/processors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "test_dir.h"

namespace kelvaro::os {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Writes each file under root, making the directories on its path.
void Lay(const std::string& root, const Files& files) {
  for (const auto& [path, text] : files) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      mkdir((root + "/" + path.substr(0, slash)).c_str(), 0755);
    test::WriteFile(root + "/" + path, text);
  }
}

// Where the hierarchies are mounted, as /proc/self/mountinfo shows them: v2 at /sys/fs/cgroup, the
// cpu controller's v1 hierarchy below it.
constexpr char Mounts[] =
    "26 1 0:23 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
    "37 26 0:33 / /sys/fs/cgroup/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n";

struct Case {
  const char* name;
  Files files;
  unsigned processors;
};

TEST(ControlGroupProcessors, QuotasFromTheKernelsFiles) {
  const std::string groups = "proc/self/cgroup", v2_max = "sys/fs/cgroup/run/cpu.max";
  const std::string v1_quota = "sys/fs/cgroup/cpu/run/cpu.cfs_quota_us";
  const std::string v1_period = "sys/fs/cgroup/cpu/run/cpu.cfs_period_us";
  const Case cases[] = {
      {"v2: whole processors", {{groups, "0::/run\n"}, {v2_max, "200000 100000\n"}}, 2},
      {"v2: a part rounds up", {{groups, "0::/run\n"}, {v2_max, "150000 100000\n"}}, 2},
      {"v2: less than one is one", {{groups, "0::/run\n"}, {v2_max, "5000 100000\n"}}, 1},
      {"v2: another period", {{groups, "0::/run\n"}, {v2_max, "1000000 250000\n"}}, 4},
      {"v2: unlimited", {{groups, "0::/run\n"}, {v2_max, "max 100000\n"}}, 0},
      {"v2: no cpu.max", {{groups, "0::/run\n"}}, 0},
      {"v2: no period", {{groups, "0::/run\n"}, {v2_max, "200000\n"}}, 0},
      {"v2: not a number", {{groups, "0::/run\n"}, {v2_max, "lots 100000\n"}}, 0},
      {"v2: empty file", {{groups, "0::/run\n"}, {v2_max, ""}}, 0},
      {"v2: zero quota", {{groups, "0::/run\n"}, {v2_max, "0 100000\n"}}, 0},
      {"v2: zero period", {{groups, "0::/run\n"}, {v2_max, "200000 0\n"}}, 0},
      {"v2: the root group", {{groups, "0::/\n"}, {"sys/fs/cgroup/cpu.max", "300000 100000\n"}}, 3},
      {"v1: a quota",
       {{groups, "4:cpu,cpuacct:/run\n"}, {v1_quota, "250000\n"}, {v1_period, "100000\n"}},
       3},
      {"v1: the controller alone",
       {{groups, "4:cpu:/run\n"}, {v1_quota, "100000\n"}, {v1_period, "100000\n"}},
       1},
      {"v1: unlimited",
       {{groups, "4:cpu,cpuacct:/run\n"}, {v1_quota, "-1\n"}, {v1_period, "100000\n"}},
       0},
      {"v1: no period", {{groups, "4:cpu,cpuacct:/run\n"}, {v1_quota, "250000\n"}}, 0},
      {"v1: no quota", {{groups, "4:cpu,cpuacct:/run\n"}, {v1_period, "100000\n"}}, 0},
      // cpuset is another controller: its group's files are not the cpu controller's.
      {"v1: cpuset is not cpu",
       {{groups, "3:cpuset:/run\n4:cpu,cpuacct:/other\n"},
        {v1_quota, "250000\n"},
        {v1_period, "100000\n"}},
       0},
      {"v1: among other lines",
       {{groups, "12:memory:/x\n3:cpuset:/y\n4:cpuacct,cpu:/run\n1:name=systemd:/z\n"},
        {v1_quota, "700000\n"},
        {v1_period, "100000\n"}},
       7},
      // A hybrid system: the cpu controller on v1, no cpu.max in the v2 group.
      {"hybrid: v1 decides",
       {{groups, "4:cpu,cpuacct:/run\n0::/run\n"}, {v1_quota, "200000\n"}, {v1_period, "100000\n"}},
       2},
      {"hybrid: v2 unlimited, v1 decides",
       {{groups, "0::/run\n4:cpu:/run\n"},
        {v2_max, "max 100000\n"},
        {v1_quota, "400000\n"},
        {v1_period, "100000\n"}},
       4},
      {"no cgroup file", {}, 0},
      {"an empty cgroup file", {{groups, ""}}, 0},
      {"a line without a path",
       {{groups, "0:\n"}, {"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    Lay(root.Path(), c.files);
    Lay(root.Path(), {{"proc/self/mountinfo", Mounts}});
    EXPECT_EQ(ControlGroupProcessors(root.Path()), c.processors);
  }
}

}  // namespace
}  // namespace kelvaro::os
