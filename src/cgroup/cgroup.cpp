/*
 * Caps the process's own CPU time and memory by making a group directory, writing its limit files
 * and then writing the pid into it. SetCGroupSwitch decides two switches that start out false, so
 * StartCGroup without it changes only the priority. FindCGroupsMountPoint fills the version flag
 * and the directories that removal, limiting and AddTask share, so it has to succeed before them.
 * Those directories stay as the mount table gives them; the host root is added only where a file
 * is touched.
 */
#include "cgroup/cgroup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "absl/strings/match.h"
#include "common/file.h"
#include "common/fmt_absl.h"
#include "common/numeric.h"
#include "host/kernel_version.h"
#include "host/meminfo.h"
#include "log/log.h"

namespace agent::cgroup {
namespace {

constexpr std::chrono::seconds kStartPause{2};
// The message names the table by its usual name; HostPaths decides the file read.
constexpr std::string_view kMountTableName = "/proc/self/mounts";

// `base` + "/" + `name`, cleaned like a path ("/sys/fs/cgroup/" gives "/sys/fs/cgroup/<name>").
std::string JoinClean(std::string_view base, std::string_view name) {
  std::string joined = std::filesystem::path(std::string(base) + "/" + std::string(name)).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

// The pieces between single spaces; two spaces in a row give an empty piece.
std::vector<std::string_view> SplitAtSpaces(std::string_view line) {
  // For "cgroup2 /sys/fs/cgroup cgroup2 rw" piece 1 is the mount point and piece 2 the file system
  // type. An empty line gives one empty piece, never an empty vector. The pieces are views into
  // `line` and live no longer than its text.
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) return fields;
    start = space + 1;
  }
}

// Writes `value` whole, creating or truncating the file with mode 0644.
absl::Status WriteWholeFile(const std::string& path, const std::string& value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return absl::InternalError(fmt::format("open {}: {}", path, ErrnoText(errno)));
  size_t done = 0;
  // A write may take only part of the value, so the loop goes on from `done`; an interrupted call
  // is simply repeated.
  while (done < value.size()) {
    const ssize_t n = ::write(fd, value.data() + done, value.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close() may overwrite it.
      const int err = errno;
      ::close(fd);
      return absl::InternalError(fmt::format("write {}: {}", path, ErrnoText(err)));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return absl::InternalError(fmt::format("close {}: {}", path, ErrnoText(errno)));
  return absl::OkStatus();
}

}  // namespace

absl::Status SetProcessPriority(int pid, int nice) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0) return absl::InternalError(ErrnoText(errno));
  return absl::OkStatus();
}

int64_t CpuQuotaUs(double cpu_percent) {
  // With the period of 100000 one percent is 1000 us: 50.7 is cut to 50 and gives 50000, half a
  // CPU; 250 gives 250000, two and a half CPUs; 0.5 is cut to 0, raised to 1 and gives 1000.
  // kMaxPercent is the largest percentage whose product still fits in int64_t.
  constexpr int64_t kUsPerPercent = kCpuPeriodUs / 100;
  constexpr int64_t kMaxPercent = std::numeric_limits<int64_t>::max() / kUsPerPercent;
  const std::optional<int64_t> whole = ToInt64(cpu_percent);
  const int64_t percent = whole && *whole <= kMaxPercent ? *whole : 1;
  return std::max<int64_t>(1, percent) * kUsPerPercent;
}

// The maximum is taken as int64_t, so the product cannot overflow even for the largest int32_t.
// 512 gives 536870912; zero and negative values give 1048576.
int64_t MemoryLimitBytes(int32_t memory_mib) { return std::max<int64_t>(1, memory_mib) * 1048576; }

CGroupLimiter::CGroupLimiter(ConfigStore& config, HostPaths paths, int pid, PrioritySetter set_priority, Clock& clock,
                             Console console)
    : config_(config),
      paths_(std::move(paths)),
      pid_(pid),
      set_priority_(std::move(set_priority)),
      clock_(clock),
      console_(std::move(console)) {}

void CGroupLimiter::SetCGroupSwitch() { SetCGroupSwitch(host::UnameRelease()); }

void CGroupLimiter::SetCGroupSwitch(const absl::StatusOr<std::string>& release) {
  const LimitConfig limit = config_.Get()->limit;
  cpu_switch_ = !limit.cpu_disable;
  mem_switch_ = !limit.memory_disable;
  // Without a release the switches stay as the configuration set them, so an unreadable kernel
  // version does not turn the limits off.
  if (!release.ok()) {
    log::Errorf("[cgroup][SetCGroupSwitch] Get uname info error: {}\n", release.status());
    return;
  }
  release_version_ = *release;
  if (absl::StartsWith(release_version_, "2.6")) {
    cpu_switch_ = false;
    mem_switch_ = false;
    StderrLog(fmt::format("[cgroup][SetCGroupSwitch] cgroup is off, release version: {}\n", release_version_));
    return;
  }
  StderrLog(fmt::format("[cgroup][SetCGroupSwitch] cgroup is on, release version: {}\n", release_version_));
}

// Removal comes before creation, so the new groups do not start from the old directories. Each of
// the two stages sleeps kStartPause on the given clock, 4 seconds in all. A total of 0 after a
// failed read leaves the configured memory limit in force.
void CGroupLimiter::ApplyLimits() {
  uint64_t total_kb = 0;
  if (auto mem = host::MemInfo(paths_); mem.ok()) {
    total_kb = mem->mem_total;
  } else {
    log::Error("[main] get memory info failed:", mem.status());
  }
  DeleteCGroupsMountPoint();
  StartCGroup(total_kb);
}

void CGroupLimiter::DeleteCGroupsMountPoint() {
  clock_.SleepFor(kStartPause);
  if (absl::Status found = FindCGroupsMountPoint(); !found.ok()) {
    log::Error("[cgroup][deleteCGroupsMountPoint] start cgroup failed,", found);
    return;
  }
  // Under v2 both directories are the same path, so once the first call has removed it the second
  // finds nothing and returns quietly.
  RemoveFile(cpu_dir_);
  RemoveFile(mem_dir_);
}

void CGroupLimiter::StartCGroup(uint64_t total_memory_kb) {
  clock_.SleepFor(kStartPause);
  // The priority does not depend on the cgroup switches, so it is set before the early return.
  SetPriority(pid_, kAgentNice);
  if (!cpu_switch_ && !mem_switch_) return;
  if (absl::Status found = FindCGroupsMountPoint(); !found.ok()) {
    log::Error("[cgroup][StartCGroup] start cgroup failed,", found);
    return;
  }
  const LimitConfig limit = config_.Get()->limit;
  if (cpu_switch_) LimitCpu(cpu_dir_, std::to_string(kCpuPeriodUs), std::to_string(CpuQuotaUs(limit.cpu)));
  if (mem_switch_) {
    int64_t bytes = MemoryLimitBytes(limit.memory);
    // A host of exactly 133169152 kB still gets the configured limit; one of 268435456 kB (256
    // GiB) gets 1 GiB even if 512 MiB or 4 GiB is configured. An unknown total (0) matches neither
    // branch and keeps the configured value.
    if (total_memory_kb > 0 && total_memory_kb <= kLargeHostMemoryKb) {
      log::Infof("[cgroup][StartCGroup] Memory <= 127GB, {}, set cgroup limit memory as {}\n", total_memory_kb, bytes);
    } else if (total_memory_kb > kLargeHostMemoryKb) {
      log::Infof("[cgroup][StartCGroup] Memory > 127GB, {}, set cgroup limit memory as 1GB\n", total_memory_kb);
      bytes = kLargeHostMemoryLimit;
    }
    LimitMem(mem_dir_, std::to_string(bytes));
  }
  // The process moves in after the limit files are written, so it is capped from the moment it
  // joins. A limit that failed to be written does not prevent the move.
  AddTask(std::to_string(pid_));
}

absl::Status CGroupLimiter::FindCGroupsMountPoint() {
  const absl::StatusOr<std::string> table = ToString(paths_.MountTable());
  if (!table.ok()) {
    log::Error(fmt::format("[cgroup][findCGroupsMountPoint] read {} failed:", kMountTableName), table.status());
    return table.status();
  }
  // The first matching line decides the version, so on a host with both kinds mounted the order of
  // the table matters. When nothing matches, the flag and directories keep the values of an
  // earlier call.
  std::string_view rest = *table;
  std::string_view line;
  while (ReadLine(rest, &line)) {
    const std::vector<std::string_view> fields = SplitAtSpaces(line);
    if (fields.size() < 3) continue;
    const std::string_view mount_point = fields[1];
    if (fields[2] == "cgroup2") {
      is_v2_ = true;
      dir_ = std::string(mount_point);
      cpu_dir_ = mem_dir_ = JoinClean(dir_, kGroupName);
      return absl::OkStatus();
    }
    if (fields[2] == "cgroup") {
      // A v1 controller is mounted one level below the cgroup root (".../cpu,cpuacct").
      const size_t last_slash = mount_point.rfind('/');
      is_v2_ = false;
      // Dropping the last component turns "/sys/fs/cgroup/cpu,cpuacct" into "/sys/fs/cgroup", and
      // the cpu directory becomes "/sys/fs/cgroup/cpu/kestrel3_agent". Any v1 controller's line
      // will do, since only its parent is used.
      dir_ = std::string(mount_point.substr(0, last_slash == std::string_view::npos ? 0 : last_slash));
      cpu_dir_ = fmt::format("{}/cpu/{}", dir_, kGroupName);
      mem_dir_ = fmt::format("{}/memory/{}", dir_, kGroupName);
      return absl::OkStatus();
    }
  }
  return absl::NotFoundError("neither cgroup v1 nor v2 is mounted");
}

void CGroupLimiter::LimitCpu(const std::string& dir, const std::string& period, const std::string& quota) {
  if (absl::Status made = MakeGroupDir(dir); !made.ok()) {
    log::Errorf("[cgroup][LimitCpu] mkdir {} failed,{}", dir, made);
    return;
  }
  if (is_v2_) {
    // cgroup v2 takes both numbers in one write, quota first: "50000 100000" means 50 ms of CPU
    // time in each 100 ms.
    if (absl::Status s = WriteControl(dir, "cpu.max", quota + " " + period); !s.ok()) {
      log::Error("[cgroup][LimitCpu] failed to set cgroups cpu.max,", s);
    }
    return;
  }
  // cgroup v1 has a file for each number. If the period is refused the quota is not written,
  // because it only has meaning relative to that period.
  if (absl::Status s = WriteControl(dir, "cpu.cfs_period_us", period); !s.ok()) {
    log::Error("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us,", s);
    return;
  }
  if (absl::Status s = WriteControl(dir, "cpu.cfs_quota_us", quota); !s.ok()) {
    log::Error("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us,", s);
  }
}

void CGroupLimiter::LimitMem(const std::string& dir, const std::string& limit) {
  if (absl::Status made = MakeGroupDir(dir); !made.ok()) {
    log::Errorf("[cgroup][LimitMem] mkdir {} failed,{}", dir, made);
    return;
  }
  if (!is_v2_) {
    if (absl::Status s = WriteControl(dir, "memory.limit_in_bytes", limit); !s.ok()) {
      log::Error("[cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes,", s);
    }
    return;
  }
  if (absl::Status s = WriteControl(dir, "memory.max", limit); !s.ok()) {
    log::Error("[cgroup][LimitMem] failed to set cgroups memory.max,", s);
    return;
  }
  // In cgroup v2 swap is counted apart from memory, so this is a second allowance of the same size
  // and not a total for both. It is skipped when memory.max could not be set.
  if (absl::Status s = WriteControl(dir, "memory.swap.max", limit); !s.ok()) {
    log::Error("[cgroup][LimitMem] failed to set cgroups memory.swap.max,", s);
  }
}

void CGroupLimiter::AddTask(const std::string& pid) {
  *console_.out << "add pid " << pid << std::endl;
  // One write is enough under v2, where cpu_dir_ and mem_dir_ are equal. Under v1 each controller
  // has its own tree and needs its own write; a failed cpu write also skips the memory one.
  // Writing to cgroup.procs moves the whole process with all its threads.
  if (is_v2_) {
    if (!cpu_switch_ && !mem_switch_) return;
    if (absl::Status s = WriteControl(cpu_dir_, "cgroup.procs", pid); !s.ok()) {
      log::Error("[cgroup][AddTask] failed to add task to cgroup v2,", s);
    }
    return;
  }
  if (cpu_switch_) {
    if (absl::Status s = WriteControl(cpu_dir_, "cgroup.procs", pid); !s.ok()) {
      log::Error("[cgroup][AddTask] failed to add cpu tasks,", s);
      return;
    }
  }
  if (mem_switch_) {
    if (absl::Status s = WriteControl(mem_dir_, "cgroup.procs", pid); !s.ok()) {
      log::Error("[cgroup][AddTask] failed to add memory tasks,", s);
    }
  }
}

void CGroupLimiter::SetPriority(int pid, int nice) {
  // A negative nice value normally needs privilege, so a refusal is an expected outcome: it is
  // logged and the caller carries on at the old priority.
  if (absl::Status s = set_priority_(pid, nice); !s.ok()) {
    log::Errorf("[cgroup][SetPriority] set nice error:{}\n", s);
    return;
  }
  log::Infof("[cgroup][SetPriority] succeed to set nice: {}\n", nice);
}

void CGroupLimiter::RemoveFile(const std::string& path) {
  const std::string host_path = paths_.Host(path);
  if (!IsExist(host_path)) return;
  // remove() deletes a directory through rmdir, which the kernel refuses while the group still
  // holds processes or child groups.
  if (::remove(host_path.c_str()) != 0) {
    const std::string error = fmt::format("remove {}: {}", host_path, ErrnoText(errno));
    log::Errorf("[cgroup][removeFile]  remove file err: {}\n", error);
    *console_.out << "[cgroup] remove file err: " << error << std::endl;
    return;
  }
  StderrLog(fmt::format("[cgroup][removeFile] remove file: {}\n", path));
}

absl::Status CGroupLimiter::MakeGroupDir(const std::string& dir) { return MkdirAll(paths_.Host(dir), kGroupDirMode); }

// `dir` must be a path as found in the mount table; the host root is added here, and a caller that
// had already added it would get it twice.
absl::Status CGroupLimiter::WriteControl(const std::string& dir, std::string_view file, const std::string& value) {
  return WriteWholeFile(paths_.Host(dir) + "/" + std::string(file), value);
}

void CGroupLimiter::StderrLog(std::string_view message) {
  if (console_.stderr_log) {
    console_.stderr_log(message);
    return;
  }
  log::StderrLine(__FILE__, __LINE__, message);
}

}  // namespace agent::cgroup
