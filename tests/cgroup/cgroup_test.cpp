// The cgroup limiter against fake host trees: every mount table, group directory
// and control file lives in a temp dir named through HostPaths, and the priority
// call goes to a recorder, so nothing here touches the machine's own cgroups or
// this process's priority.
#include "cgroup/cgroup.h"

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/kernel_version.h"
#include "support/log_capture.h"
#include "support/scoped_umask.h"
#include "support/stepping_clock.h"
#include "support/temp_tree.h"

namespace agent::cgroup {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::LogCapture;

// The limiter is built with this pid, and the expected strings spell it out as "4242" in
// cgroup.procs and "add pid 4242" in the console output, so a new value has to be changed there
// too.
constexpr int kPid = 4242;

using testing_support::SteppingClock;

// The sysfs and tmpfs lines come first and must be passed over: the tmpfs sits on /sys/fs/cgroup,
// yet only the cgroup line after it makes this a v1 host.
constexpr const char* kV1Mounts =
    "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
    "tmpfs /sys/fs/cgroup tmpfs ro,nosuid,nodev,noexec,mode=755 0 0\n"
    "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,nodev,noexec,relatime,cpu,cpuacct 0 0\n"
    "cgroup /sys/fs/cgroup/memory cgroup rw,nosuid,nodev,noexec,relatime,memory 0 0\n";
constexpr const char* kV2Mounts =
    "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
    "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime,nsdelegate 0 0\n";
// Has neither a cgroup nor a cgroup2 line, which makes the mount point search fail although the
// table itself reads well.
constexpr const char* kNoCgroupMounts =
    "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
    "/dev/sda1 / ext4 rw,relatime 0 0\n";

// A host tree in a temp dir: v1 controllers (cpu a link to cpu,cpuacct, as on real
// hosts), the v2 root, and a mount table chosen per test.
class FakeHost {
 public:
  // The v1 directories are made whatever mount table is given, so a v2 or no-cgroup host has them
  // too; what the limiter picks must come from the table. The link target is relative, so it
  // resolves inside the temp tree and not on the real host.
  explicit FakeHost(const std::string& mounts) {
    fs::create_directories(root_ / "proc");
    fs::create_directories(root_ / "sys/fs/cgroup/cpu,cpuacct");
    fs::create_directories(root_ / "sys/fs/cgroup/memory");
    fs::create_symlink("cpu,cpuacct", root_ / "sys/fs/cgroup/cpu");
    Write("/proc/mounts", mounts);
  }
  // A copy would carry the same root_, and two hosts would then write into one tree.
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  HostPaths paths() const { return HostPaths::UnderRoot(root_.string()); }
  // Joined as strings because host_path is absolute: with the path operator /, an absolute
  // right-hand side replaces the left, and root_ / "/proc/mounts" would be the machine's own
  // /proc/mounts.
  std::string Path(const std::string& host_path) const { return root_.string() + host_path; }
  void Write(const std::string& host_path, const std::string& text) const {
    // Makes missing parents, so writing a file inside a group also creates the group. The stream
    // truncates, so a second write replaces the old text.
    fs::create_directories(fs::path(Path(host_path)).parent_path());
    std::ofstream(Path(host_path)) << text;
  }
  // A control file that refuses writes: a directory in its place fails the open
  // even for root, which a read-only mode would not.
  void Refuse(const std::string& host_path) const { fs::create_directories(Path(host_path)); }
  // A file where a directory should be: creating a group below it fails.
  void Block(const std::string& host_path) const {
    // The error code keeps a path that can't be removed from throwing. For /sys/fs/cgroup/cpu the
    // link itself goes and cpu,cpuacct stays. A directory is removed only while empty, so a
    // controller has to be blocked before groups are made in it.
    std::error_code ec;
    fs::remove(Path(host_path), ec);
    Write(host_path, "");
  }
  // Looks at the last path component without following it, so a dangling link would still count as
  // existing. A missing path, or one below a plain file, gives false and does not throw.
  bool Exists(const std::string& host_path) const { return fs::exists(fs::symlink_status(Path(host_path))); }
  // A missing file gives nullopt and an empty one gives "", so tests can tell "never written" from
  // "written empty".
  std::optional<std::string> Read(const std::string& host_path) const {
    std::ifstream in(Path(host_path));
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Regular files under /sys (links not followed), to catch writes nobody expected.
  int FilesUnderSys() const {
    int count = 0;
    // The iterator does not descend through directory links, so a file in cpu,cpuacct is counted
    // once and not again by way of cpu. Directories add 0, which means an empty group is invisible
    // to this count.
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "sys")) count += entry.is_regular_file();
    return count;
  }

 private:
  testing_support::TempTree tree_;
  // Initialised from tree_, so it must stay declared after it.
  fs::path root_ = tree_.root();
};

// The defaults give most expected values below: 50 percent is a quota of 50000 and 300 MiB is
// 314572800 bytes. Designated initialisers must follow this field order, so cpu and memory come
// before the two disable flags.
struct Limits {
  double cpu = 50;
  int32_t memory = 300;
  bool cpu_disable = false;
  bool memory_disable = false;
};

// One limiter over one fake host, with every output recorded.
class Harness {
 public:
  // Stores the limits before a limiter exists, so the limiter finds them in the config from its
  // first use.
  Harness(const std::string& mounts, const Limits& limits) : host(mounts) {
    config.Update([&](GlobalConfig& c) {
      c.limit = {.cpu_disable = limits.cpu_disable,
                 .memory_disable = limits.memory_disable,
                 .cpu = limits.cpu,
                 .memory = limits.memory};
    });
  }

  // Built on first use and then kept, so a test can break or fill the host tree first, and all
  // later calls act on the same limiter with its switches and directories. The callbacks capture
  // this; the harness can't be copied or moved, because its FakeHost can't, so that pointer stays
  // valid.
  CGroupLimiter& limiter() {
    if (!limiter_) {
      auto set_priority = [this](int pid, int nice) {
        priority_calls.emplace_back(pid, nice);
        // Read at the time of the call, so a test may set the result at any moment before the
        // limits are applied.
        return priority_result;
      };
      // Each line arrives as a view and is stored as an owned string, since the viewed text need
      // not outlive the call.
      Console console{.out = &out, .stderr_log = [this](std::string_view line) { stderr_lines.emplace_back(line); }};
      limiter_.emplace(config, host.paths(), kPid, set_priority, clock, console);
    }
    return *limiter_;
  }
  // The switches as a host with a current kernel decides them.
  CGroupLimiter& Started(uint64_t total_kb, std::string release = "5.10.0-21-amd64") {
    // The switches have to be decided before StartCGroup, which acts on them. Removal of old
    // groups is left out here, so the recorded sleeps and stderr lines come from these two steps
    // alone.
    limiter().SetCGroupSwitch(release);
    limiter().StartCGroup(total_kb);
    return limiter();
  }

  FakeHost host;
  ConfigStore config;
  SteppingClock clock;
  std::ostringstream out;
  std::vector<std::string> stderr_lines;
  std::vector<std::pair<int, int>> priority_calls;
  absl::Status priority_result = absl::OkStatus();
  LogCapture log;

 private:
  // Declared last so that it is destroyed first, while the host, config, clock, streams and
  // recorders handed to it are still alive.
  std::optional<CGroupLimiter> limiter_;
};

// The percent is cut to a whole number, raised to at least 1 and multiplied by 1000: 50.9 gives
// 50000, 0.5 gives 1000. 250 is kept, as more than one CPU is allowed. 9.3e15 would need 9.3e18,
// beyond the int64_t maximum of about 9.22e18, and such values fall to the minimum of 1000, as NaN
// does, instead of wrapping.
TEST(CpuQuotaAndMemoryLimit, CutRaiseAndScale) {
  // A quota fits in an int64_t up to 9223372036854775 percent.
  const std::vector<std::pair<double, int64_t>> cpu = {{50, 50000},
                                                       {50.9, 50000},
                                                       {0.5, 1000},
                                                       {0, 1000},
                                                       {-3, 1000},
                                                       {250, 250000},
                                                       {9e15, int64_t{9000000000000000000}},
                                                       {9.3e15, 1000},
                                                       {1e300, 1000},
                                                       {std::nan(""), 1000},
                                                       {-1e300, 1000}};
  for (const auto& [percent, quota] : cpu) EXPECT_EQ(CpuQuotaUs(percent), quota) << percent;

  // MiB to bytes: 300 * 1048576 = 314572800. Zero and negative values are raised to 1 MiB, and the
  // largest int32_t shows that the product must be computed in 64 bits.
  EXPECT_EQ(MemoryLimitBytes(300), 314572800);
  EXPECT_EQ(MemoryLimitBytes(0), 1048576);
  EXPECT_EQ(MemoryLimitBytes(-7), 1048576);
  EXPECT_EQ(MemoryLimitBytes(std::numeric_limits<int32_t>::max()), int64_t{2147483647} * 1048576);
}

// The directories are host paths without the temp root: the limiter reports them as the mount
// table names them.
struct MountCase {
  std::string name;
  std::string mounts;
  bool v2;
  std::string dir, cpu_dir, mem_dir;
};

// Under v2 the line's own mount point becomes dir, and both limits share one group below it. Under
// v1 dir is /sys/fs/cgroup even when the first line mounts /sys/fs/cgroup/systemd, and cpu and
// memory get a group each. A trailing slash stays in dir but is not doubled in the group paths.
TEST(FindCGroupsMountPoint, FirstCgroupLineOfTheMountTableDecides) {
  const std::vector<MountCase> cases = {
      {"v1", kV1Mounts, false, "/sys/fs/cgroup", "/sys/fs/cgroup/cpu/kestrel3_agent",
       "/sys/fs/cgroup/memory/kestrel3_agent"},
      {"v2", kV2Mounts, true, "/sys/fs/cgroup", "/sys/fs/cgroup/kestrel3_agent", "/sys/fs/cgroup/kestrel3_agent"},
      {"v2 mount point cleaned", "cgroup2 /sys/fs/cgroup/ cgroup2 rw 0 0\n", true, "/sys/fs/cgroup/",
       "/sys/fs/cgroup/kestrel3_agent", "/sys/fs/cgroup/kestrel3_agent"},
      {"hybrid, unified listed first",
       std::string("cgroup2 /sys/fs/cgroup/unified cgroup2 rw,nsdelegate 0 0\n") + kV1Mounts, true,
       "/sys/fs/cgroup/unified", "/sys/fs/cgroup/unified/kestrel3_agent", "/sys/fs/cgroup/unified/kestrel3_agent"},
      {"hybrid, a v1 controller listed first",
       "cgroup /sys/fs/cgroup/systemd cgroup rw,xattr,name=systemd 0 0\n"
       "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,nsdelegate 0 0\n",
       false, "/sys/fs/cgroup", "/sys/fs/cgroup/cpu/kestrel3_agent", "/sys/fs/cgroup/memory/kestrel3_agent"},
      {"short and oddly spaced lines passed over", "cgroup2\ncgroup2 /x\nnone  /y cgroup2\n" + std::string(kV2Mounts),
       true, "/sys/fs/cgroup", "/sys/fs/cgroup/kestrel3_agent", "/sys/fs/cgroup/kestrel3_agent"},
  };
  for (const MountCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.mounts, {});
    // Fatal on purpose: after a failed search the directory checks below would mean nothing.
    ASSERT_TRUE(h.limiter().FindCGroupsMountPoint().ok());
    EXPECT_EQ(h.limiter().is_v2(), c.v2);
    EXPECT_EQ(h.limiter().dir(), c.dir);
    EXPECT_EQ(h.limiter().cpu_dir(), c.cpu_dir);
    EXPECT_EQ(h.limiter().mem_dir(), c.mem_dir);
  }
}

TEST(FindCGroupsMountPoint, NoCgroupsOrNoMountTableIsAnError) {
  Harness none(kNoCgroupMounts, {});
  EXPECT_EQ(none.limiter().FindCGroupsMountPoint().message(), "neither cgroup v1 nor v2 is mounted");

  Harness unreadable(kV2Mounts, {});
  // Must follow the harness, whose constructor writes the table, and precede the search that reads
  // it.
  fs::remove(unreadable.host.Path("/proc/mounts"));
  const absl::Status status = unreadable.limiter().FindCGroupsMountPoint();
  EXPECT_EQ(status.message(), "open " + unreadable.host.Path("/proc/mounts") + ": no such file or directory");
  // The log text names /proc/self/mounts as a fixed label, while the error after it carries the
  // path really opened, under the temp root.
  EXPECT_TRUE(unreadable.log.Contains("[ERROR][cgroup][findCGroupsMountPoint] read /proc/self/mounts failed: open " +
                                      unreadable.host.Path("/proc/mounts")));
}

// The release is either the text uname would give or its failure, so one table covers both.
struct SwitchCase {
  std::string name;
  Limits limits;
  absl::StatusOr<std::string> release;
  bool cpu, mem;
  std::vector<std::string> stderr_lines;
};

// A limit is on when the configuration leaves it enabled and the release does not begin with 2.6.
// 3.2.60 contains "2.6" in the middle and must not match. The stderr line reports the kernel's
// verdict alone, so it says "on" for 6.1.0 even with both limits disabled.
TEST(SetCGroupSwitch, ConfigurationAndKernelRelease) {
  const Limits both_off{.cpu_disable = true, .memory_disable = true};
  const std::vector<SwitchCase> cases = {
      {"current kernel",
       {},
       "5.10.0-21-amd64",
       true,
       true,
       {"[cgroup][SetCGroupSwitch] cgroup is on, release version: 5.10.0-21-amd64\n"}},
      {"2.6 kernel overrides the configuration",
       {},
       "2.6.32-754.el6.x86_64",
       false,
       false,
       {"[cgroup][SetCGroupSwitch] cgroup is off, release version: 2.6.32-754.el6.x86_64\n"}},
      {"2.6 only counts at the start",
       {},
       "3.2.60-1+deb7u3",
       true,
       true,
       {"[cgroup][SetCGroupSwitch] cgroup is on, release version: 3.2.60-1+deb7u3\n"}},
      {"configuration disables both, still on",
       both_off,
       "6.1.0",
       false,
       false,
       {"[cgroup][SetCGroupSwitch] cgroup is on, release version: 6.1.0\n"}},
      {"memory only",
       {.cpu_disable = true},
       "4.19.0",
       false,
       true,
       {"[cgroup][SetCGroupSwitch] cgroup is on, release version: 4.19.0\n"}},
      {"uname failed keeps the configuration", {}, absl::InternalError("bad address"), true, true, {}},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(kV2Mounts, c.limits);
    h.limiter().SetCGroupSwitch(c.release);
    EXPECT_EQ(h.limiter().cpu_switch(), c.cpu);
    EXPECT_EQ(h.limiter().mem_switch(), c.mem);
    EXPECT_EQ(h.limiter().release_version(), c.release.ok() ? *c.release : "");
    // Compares the whole list, so the uname failure row, with its empty list, also demands that
    // nothing is printed.
    EXPECT_EQ(h.stderr_lines, c.stderr_lines);
  }
  Harness failed(kV2Mounts, {});
  failed.limiter().SetCGroupSwitch(absl::InternalError("bad address"));
  EXPECT_TRUE(failed.log.Contains("[ERROR][cgroup][SetCGroupSwitch] Get uname info error: bad address\n"));
}

// The overload without an argument asks the real kernel, so only the stored release is compared;
// the switches would depend on the machine running the test.
TEST(SetCGroupSwitch, ReadsTheRunningKernelsRelease) {
  Harness h(kV2Mounts, {});
  h.limiter().SetCGroupSwitch();
  const absl::StatusOr<std::string> release = host::UnameRelease();
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(h.limiter().release_version(), *release);
}

struct StartCase {
  std::string name;
  std::string mounts;
  Limits limits;
  uint64_t total_kb;
  // Works in both directions: each listed file must hold its text, and the count of files under
  // /sys must equal the size of this map.
  std::map<std::string, std::string> files;              // every file written, by host path
  std::optional<std::string> memory_log = std::nullopt;  // the memory line expected; none: no such line
};

// The trailing slash lets tests append a file name directly. This path runs through the cpu link,
// so the files really land in cpu,cpuacct.
const std::string kV1Cpu = "/sys/fs/cgroup/cpu/kestrel3_agent/";
const std::string kV1Mem = "/sys/fs/cgroup/memory/kestrel3_agent/";
const std::string kV2Dir = "/sys/fs/cgroup/kestrel3_agent/";
// Host memory is counted in KiB, as /proc/meminfo gives it: 64 * 1048576 = 67108864.
constexpr uint64_t k64GiB = 67108864;
// 128 * 1048576 = 134217728, just above the 127 GiB threshold of 133169152 at which the configured
// memory limit stops counting.
constexpr uint64_t k128GiB = 134217728;

// Above 127 GiB the memory limit is 1 GiB regardless of configuration; exactly 127 GiB still takes
// the configured one. A total of 0 means unknown: the configured limit applies but no memory line
// is logged. v1 joins once for each enabled controller, v2 once for its single group.
TEST(StartCGroup, WritesExactlyTheLimitFilesAndJoins) {
  const std::vector<StartCase> cases = {
      {"v2, 64 GiB host",
       kV2Mounts,
       {},
       k64GiB,
       {{kV2Dir + "cpu.max", "50000 100000"},
        {kV2Dir + "memory.max", "314572800"},
        {kV2Dir + "memory.swap.max", "314572800"},
        {kV2Dir + "cgroup.procs", "4242"}},
       "[INFO][cgroup][StartCGroup] Memory <= 127GB, 67108864, set cgroup limit memory as 314572800\n"},
      {"v1, 64 GiB host",
       kV1Mounts,
       {},
       k64GiB,
       {{kV1Cpu + "cpu.cfs_period_us", "100000"},
        {kV1Cpu + "cpu.cfs_quota_us", "50000"},
        {kV1Cpu + "cgroup.procs", "4242"},
        {kV1Mem + "memory.limit_in_bytes", "314572800"},
        {kV1Mem + "cgroup.procs", "4242"}},
       "[INFO][cgroup][StartCGroup] Memory <= 127GB, 67108864, set cgroup limit memory as 314572800\n"},
      {"128 GiB host gets 1 GiB whatever is configured",
       kV2Mounts,
       {.cpu = 0.5, .memory = 300},
       k128GiB,
       {{kV2Dir + "cpu.max", "1000 100000"},
        {kV2Dir + "memory.max", "1073741824"},
        {kV2Dir + "memory.swap.max", "1073741824"},
        {kV2Dir + "cgroup.procs", "4242"}},
       "[INFO][cgroup][StartCGroup] Memory > 127GB, 134217728, set cgroup limit memory as 1GB\n"},
      {"exactly 127 GiB keeps the configured limit",
       kV1Mounts,
       {.cpu = -3, .memory = 300, .cpu_disable = true},
       kLargeHostMemoryKb,
       {{kV1Mem + "memory.limit_in_bytes", "314572800"}, {kV1Mem + "cgroup.procs", "4242"}},
       "Memory <= 127GB, 133169152, set cgroup limit memory as 314572800\n"},
      {"unknown total, memory 0 gives 1 MiB",
       kV1Mounts,
       {.cpu = 100, .memory = 0},
       0,
       {{kV1Cpu + "cpu.cfs_period_us", "100000"},
        {kV1Cpu + "cpu.cfs_quota_us", "100000"},
        {kV1Cpu + "cgroup.procs", "4242"},
        {kV1Mem + "memory.limit_in_bytes", "1048576"},
        {kV1Mem + "cgroup.procs", "4242"}}},
      {"v1 cpu only",
       kV1Mounts,
       {.cpu = 250, .memory_disable = true},
       k64GiB,
       {{kV1Cpu + "cpu.cfs_period_us", "100000"},
        {kV1Cpu + "cpu.cfs_quota_us", "250000"},
        {kV1Cpu + "cgroup.procs", "4242"}}},
      {"v2 memory only joins through the one group",
       kV2Mounts,
       {.memory = 64, .cpu_disable = true},
       k64GiB,
       {{kV2Dir + "memory.max", "67108864"},
        {kV2Dir + "memory.swap.max", "67108864"},
        {kV2Dir + "cgroup.procs", "4242"}},
       "Memory <= 127GB, 67108864, set cgroup limit memory as 67108864\n"},
  };
  // With a umask of 077, for example, a directory created as 0755 would come out as 0700 and the
  // mode check below would fail.
  testing_support::ScopedUmask no_umask(0);  // the group directories get their mode whatever the umask
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.mounts, c.limits);
    h.Started(c.total_kb);
    for (const auto& [path, content] : c.files) {
      EXPECT_EQ(h.host.Read(path), content) << path;
      EXPECT_EQ(testing_support::ModeOf(fs::path(h.host.Path(path)).parent_path()), 0755) << path;
    }
    // Together with the loop above this makes the set exact: a stray file, such as a limit for a
    // disabled controller, raises the count.
    EXPECT_EQ(h.host.FilesUnderSys(), static_cast<int>(c.files.size()));
    // On v1 a disabled CPU limit must leave no cpu group at all. On v2 the memory limit shares the
    // group directory, so only cpu.max can be required to be missing.
    if (c.limits.cpu_disable) {
      EXPECT_FALSE(h.host.Exists(c.mounts == kV1Mounts ? kV1Cpu : kV2Dir + "cpu.max"));
    }
    if (c.limits.memory_disable) {
      EXPECT_FALSE(h.host.Exists(kV1Mem));
    }
    EXPECT_THAT(h.priority_calls, ElementsAre(std::make_pair(kPid, -5)));
    // Printed once for each start, even on v1, where the pid is written to two cgroup.procs files.
    EXPECT_EQ(h.out.str(), "add pid 4242\n");
    EXPECT_TRUE(h.log.Contains("[INFO][cgroup][SetPriority] succeed to set nice: -5\n"));
    if (c.memory_log) {
      EXPECT_TRUE(h.log.Contains(*c.memory_log)) << h.log.Text();
    } else {
      EXPECT_FALSE(h.log.Contains("[cgroup][StartCGroup] Memory"));
    }
    // StartCGroup asks for exactly one pause of two seconds; ApplyLimits below shows a second one
    // from removing old groups.
    EXPECT_THAT(h.clock.Sleeps(), ElementsAre(std::chrono::seconds(2)));
  }
}

// Three ways to end up without groups: both limits disabled, a kernel that switches them off, or
// no mount point found. The nice value must be set in each. An empty log_line means the row makes
// no demand on the log.
TEST(StartCGroup, WithoutGroupsOnlyThePriorityIsSet) {
  struct Case {
    std::string name;
    std::string mounts;
    Limits limits;
    std::string release;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"both disabled", kV1Mounts, {.cpu_disable = true, .memory_disable = true}, "5.10.0", ""},
      {"2.6 kernel", kV2Mounts, {}, "2.6.32-754.el6.x86_64", ""},
      {"no cgroup mounted",
       kNoCgroupMounts,
       {},
       "5.10.0",
       "[ERROR][cgroup][StartCGroup] start cgroup failed, neither cgroup v1 nor v2 is mounted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.mounts, c.limits);
    h.Started(k64GiB, c.release);
    EXPECT_THAT(h.priority_calls, ElementsAre(std::make_pair(kPid, -5)));
    EXPECT_EQ(h.host.FilesUnderSys(), 0);
    // The file count ignores directories, so an empty group made by mistake would only show up
    // here.
    EXPECT_FALSE(h.host.Exists(kV1Cpu));
    EXPECT_FALSE(h.host.Exists(kV1Mem));
    EXPECT_FALSE(h.host.Exists(kV2Dir));
    EXPECT_EQ(h.out.str(), "");
    if (!c.log_line.empty()) {
      EXPECT_TRUE(h.log.Contains(c.log_line)) << h.log.Text();
    }
  }
}

TEST(StartCGroup, RefusedPriorityIsLoggedAndTheLimitsStillApply) {
  Harness h(kV2Mounts, {});
  // Has to be set before Started, because the priority call happens during the start.
  h.priority_result = absl::PermissionDeniedError("permission denied");
  h.Started(k64GiB);
  EXPECT_TRUE(h.log.Contains("[ERROR][cgroup][SetPriority] set nice error:permission denied\n"));
  EXPECT_FALSE(h.log.Contains("succeed to set nice"));
  EXPECT_EQ(h.host.Read(kV2Dir + "cpu.max"), "50000 100000");
  EXPECT_EQ(h.host.Read(kV2Dir + "cgroup.procs"), "4242");
}

struct FailureCase {
  std::string name;
  std::string mounts;
  // Runs on the finished tree but before the limiter is built, so the limiter meets the damage on
  // its first access.
  std::function<void(const FakeHost&)> break_host;
  std::vector<std::string> errors;             // expected log fragments
  std::map<std::string, std::string> written;  // still written
  // Checked for absence, so these must be paths that break_host leaves alone; otherwise a missing
  // file would not show that the step was skipped.
  std::vector<std::string> not_written;
};

// Each broken piece is logged and the later steps still run.
TEST(StartCGroup, BrokenTreesAreLoggedAndStartUpGoesOn) {
  // The path is captured by value because the returned function is stored in the table and runs
  // long after this call has ended.
  const auto refuse = [](std::string path) { return [path](const FakeHost& host) { host.Refuse(path); }; };
  const auto block = [](std::string path) { return [path](const FakeHost& host) { host.Block(path); }; };
  // Paired writes depend on each other: the quota follows the period and the swap limit follows
  // memory.max, so a failure of the first skips the second, while a failure of the second leaves
  // the first in place. On v1 the cpu join comes first and its failure ends the joining; a failed
  // memory join therefore still leaves the pid in the cpu group.
  const std::vector<FailureCase> cases = {
      {"v1 period refused: quota skipped, memory and join go on",
       kV1Mounts,
       refuse(kV1Cpu + "cpu.cfs_period_us"),
       {"[ERROR][cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us, open ",
        "cpu.cfs_period_us: is a directory\n"},
       {{kV1Mem + "memory.limit_in_bytes", "314572800"},
        {kV1Cpu + "cgroup.procs", "4242"},
        {kV1Mem + "cgroup.procs", "4242"}},
       {kV1Cpu + "cpu.cfs_quota_us"}},
      {"v1 quota refused",
       kV1Mounts,
       refuse(kV1Cpu + "cpu.cfs_quota_us"),
       {"[ERROR][cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us, open "},
       {{kV1Cpu + "cpu.cfs_period_us", "100000"}, {kV1Cpu + "cgroup.procs", "4242"}},
       {}},
      {"v1 cpu controller missing: cpu join fails, memory join not tried",
       kV1Mounts,
       block("/sys/fs/cgroup/cpu"),
       {"[ERROR][cgroup][LimitCpu] mkdir /sys/fs/cgroup/cpu/kestrel3_agent failed,mkdir ",
        "[ERROR][cgroup][AddTask] failed to add cpu tasks, open "},
       {{kV1Mem + "memory.limit_in_bytes", "314572800"}},
       {kV1Mem + "cgroup.procs"}},
      {"v1 memory controller missing",
       kV1Mounts,
       block("/sys/fs/cgroup/memory"),
       {"[ERROR][cgroup][LimitMem] mkdir /sys/fs/cgroup/memory/kestrel3_agent failed,mkdir ",
        "[ERROR][cgroup][AddTask] failed to add memory tasks, open "},
       {{kV1Cpu + "cpu.cfs_quota_us", "50000"}, {kV1Cpu + "cgroup.procs", "4242"}},
       {}},
      {"v1 memory limit refused",
       kV1Mounts,
       refuse(kV1Mem + "memory.limit_in_bytes"),
       {"[ERROR][cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes, open "},
       {{kV1Mem + "cgroup.procs", "4242"}},
       {}},
      {"v2 cpu.max refused",
       kV2Mounts,
       refuse(kV2Dir + "cpu.max"),
       {"[ERROR][cgroup][LimitCpu] failed to set cgroups cpu.max, open "},
       {{kV2Dir + "memory.max", "314572800"}, {kV2Dir + "cgroup.procs", "4242"}},
       {}},
      {"v2 memory.max refused: swap skipped",
       kV2Mounts,
       refuse(kV2Dir + "memory.max"),
       {"[ERROR][cgroup][LimitMem] failed to set cgroups memory.max, open "},
       {{kV2Dir + "cpu.max", "50000 100000"}, {kV2Dir + "cgroup.procs", "4242"}},
       {kV2Dir + "memory.swap.max"}},
      {"v2 without swap accounting",
       kV2Mounts,
       refuse(kV2Dir + "memory.swap.max"),
       {"[ERROR][cgroup][LimitMem] failed to set cgroups memory.swap.max, open "},
       {{kV2Dir + "memory.max", "314572800"}, {kV2Dir + "cgroup.procs", "4242"}},
       {}},
      {"v2 join refused",
       kV2Mounts,
       refuse(kV2Dir + "cgroup.procs"),
       {"[ERROR][cgroup][AddTask] failed to add task to cgroup v2, open "},
       {{kV2Dir + "cpu.max", "50000 100000"}, {kV2Dir + "memory.max", "314572800"}},
       {}},
      {"v2 tree that refuses every write",
       kV2Mounts,
       [](const FakeHost& host) {
         // memory.swap.max is left writable, so its absence afterwards shows that the limiter
         // skipped it and not that the write was refused.
         for (const char* file : {"cpu.max", "memory.max", "cgroup.procs"}) host.Refuse(kV2Dir + file);
       },
       {"failed to set cgroups cpu.max,", "failed to set cgroups memory.max,", "failed to add task to cgroup v2,"},
       {},
       {kV2Dir + "memory.swap.max"}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.mounts, {});
    c.break_host(h.host);
    h.Started(k64GiB);
    const std::string log = h.log.Text();
    for (const std::string& error : c.errors) EXPECT_THAT(log, HasSubstr(error));
    for (const auto& [path, content] : c.written) EXPECT_EQ(h.host.Read(path), content) << path;
    for (const std::string& path : c.not_written) EXPECT_FALSE(h.host.Read(path).has_value()) << path;
    EXPECT_THAT(h.priority_calls, ElementsAre(std::make_pair(kPid, -5)));
    // The line is printed even when a join fails, so it records the attempt and not its success.
    EXPECT_EQ(h.out.str(), "add pid 4242\n");
  }
}

TEST(DeleteCGroupsMountPoint, RemovesAnEarlierRunsEmptyGroupsWhateverTheSwitches) {
  Harness h(kV1Mounts, {.cpu_disable = true, .memory_disable = true});
  // The mount table and groups are looked up by the removal itself, so no start is needed before
  // it. Both limits are off here, and the groups must go all the same.
  h.host.Refuse(kV1Cpu);  // an empty directory, as a group without processes looks to rmdir
  h.host.Refuse(kV1Mem);
  h.limiter().SetCGroupSwitch("5.10.0");
  // Drops the line SetCGroupSwitch has just printed, so the exact match below sees removals only.
  h.stderr_lines.clear();
  h.limiter().DeleteCGroupsMountPoint();
  EXPECT_FALSE(h.host.Exists(kV1Cpu));
  EXPECT_FALSE(h.host.Exists(kV1Mem));
  // The cpu group was removed through the link; the controller directory behind it has to survive.
  EXPECT_TRUE(h.host.Exists("/sys/fs/cgroup/cpu,cpuacct"));
  EXPECT_THAT(h.stderr_lines, ElementsAre("[cgroup][removeFile] remove file: /sys/fs/cgroup/cpu/kestrel3_agent\n",
                                          "[cgroup][removeFile] remove file: /sys/fs/cgroup/memory/kestrel3_agent\n"));
  // One pause covers the whole call, not one for each removed group.
  EXPECT_THAT(h.clock.Sleeps(), ElementsAre(std::chrono::seconds(2)));

  // Nothing left: nothing to do, nothing said.
  h.stderr_lines.clear();
  h.limiter().DeleteCGroupsMountPoint();
  EXPECT_TRUE(h.stderr_lines.empty());
  // The log covers both calls: a successful removal is reported on stderr alone, and a group that
  // is already gone is not an error.
  EXPECT_FALSE(h.log.Contains("[cgroup][removeFile]"));
}

TEST(DeleteCGroupsMountPoint, AGroupStillInUseStaysAndIsReused) {
  Harness h(kV2Mounts, {});
  // Also creates the group directory. The file inside makes the removal fail with "directory not
  // empty".
  h.host.Write(kV2Dir + "cgroup.procs", "1234");  // the directory is not empty
  h.limiter().SetCGroupSwitch("5.10.0");
  h.limiter().DeleteCGroupsMountPoint();
  const std::string error = "remove " + h.host.Path("/sys/fs/cgroup/kestrel3_agent") + ": directory not empty";
  EXPECT_TRUE(h.log.Contains("[ERROR][cgroup][removeFile]  remove file err: " + error + "\n")) << h.log.Text();
  // One group directory under v2: tried for the CPU and again for the memory limit.
  EXPECT_EQ(h.out.str(), "[cgroup] remove file err: " + error + "\n[cgroup] remove file err: " + error + "\n");

  // Goes on with the same limiter and its switches: the group that could not be removed is simply
  // used again, and the old "1234" is replaced by the new pid.
  h.limiter().StartCGroup(k64GiB);
  EXPECT_EQ(h.host.Read(kV2Dir + "cpu.max"), "50000 100000");
  EXPECT_EQ(h.host.Read(kV2Dir + "cgroup.procs"), "4242");
}

TEST(DeleteCGroupsMountPoint, NoMountTableIsLogged) {
  Harness h(kV1Mounts, {});
  fs::remove(h.host.Path("/proc/mounts"));
  h.limiter().DeleteCGroupsMountPoint();
  EXPECT_TRUE(h.log.Contains("[ERROR][cgroup][deleteCGroupsMountPoint] start cgroup failed, open " +
                             h.host.Path("/proc/mounts") + ": no such file or directory\n"));
}

// Runs the whole chain in one call: read the memory total, remove old groups, then start with that
// total.
TEST(ApplyLimits, ReadsTheHostMemoryRemovesOldGroupsThenLimits) {
  Harness h(kV1Mounts, {.memory = 300});
  // 134217728 kB is 128 GiB, over the threshold, so the expected limit is 1 GiB and not the
  // configured 300 MiB. That shows the total read here really reaches StartCGroup.
  h.host.Write("/proc/meminfo", "MemTotal:       134217728 kB\nMemFree:         1000 kB\n");
  h.host.Refuse(kV1Mem);  // left by an earlier run
  h.limiter().SetCGroupSwitch("5.10.0");
  h.limiter().ApplyLimits();
  EXPECT_THAT(h.stderr_lines,
              testing::Contains("[cgroup][removeFile] remove file: /sys/fs/cgroup/memory/kestrel3_agent\n"));
  EXPECT_EQ(h.host.Read(kV1Mem + "memory.limit_in_bytes"), "1073741824");
  // One pause comes from the removal and one from the start, in that order.
  EXPECT_THAT(h.clock.Sleeps(), ElementsAre(std::chrono::seconds(2), std::chrono::seconds(2)));
}

// The fake host has no /proc/meminfo unless a test writes one, so the read fails. The total then
// counts as 0: the error is logged, the start goes on, and the configured 300 MiB is applied
// without a memory line.
TEST(ApplyLimits, UnreadableMemoryTableCountsAsZero) {
  Harness h(kV2Mounts, {.memory = 300});
  h.limiter().SetCGroupSwitch("5.10.0");
  h.limiter().ApplyLimits();
  EXPECT_TRUE(h.log.Contains("[ERROR][main] get memory info failed: open " + h.host.Path("/proc/meminfo")));
  EXPECT_FALSE(h.log.Contains("[cgroup][StartCGroup] Memory"));
  EXPECT_EQ(h.host.Read(kV2Dir + "memory.max"), "314572800");
}

}  // namespace
}  // namespace agent::cgroup
