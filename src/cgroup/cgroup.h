// The agent's own resource limits: a slightly raised scheduling priority and a
// control group named "kestrel3_agent" that caps its CPU time and memory, under the
// cpu and memory controllers (cgroup v1) or the unified hierarchy (cgroup v2).
// Children started later (plugins, shell commands) inherit the group and share
// its limits. Kernels of the 2.6 series get no group at all.
//
// Everything happens once at start-up, on the start-up thread: SetCGroupSwitch()
// early, then ApplyLimits() (or DeleteCGroupsMountPoint() + StartCGroup()) after
// the collectors run. A reload does not change the limits. No failure here stops
// the agent: each is logged and start-up goes on with what was applied.
//
// Threads: not thread-safe; everything runs on the start-up thread, and the state
// getters are meant for after start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "core/config.h"

namespace agent::cgroup {

// The group's name under each hierarchy.
inline constexpr std::string_view kGroupName = "kestrel3_agent";
// The nice value the agent gives itself.
inline constexpr int kAgentNice = -5;
// CFS period written with every CPU limit, in microseconds.
inline constexpr int64_t kCpuPeriodUs = 100000;
// Mode of the group directories the agent makes, whatever the umask: only root may
// add groups or move processes; anyone may read the figures, as in the rest of the tree.
inline constexpr unsigned kGroupDirMode = 0755;
// Above this much host memory (127 GiB, in kB) the memory limit is 1 GiB whatever is configured.
inline constexpr uint64_t kLargeHostMemoryKb = 133169152;
inline constexpr int64_t kLargeHostMemoryLimit = 1073741824;

// Sets the scheduling priority (nice value) of process `pid`; the error carries the
// system's reason ("permission denied").
using PrioritySetter = std::function<absl::Status(int pid, int nice)>;
// The real setpriority(PRIO_PROCESS, pid, nice).
absl::Status SetProcessPriority(int pid, int nice);

// The CFS quota for `cpu_percent` percent of one CPU: the fraction is cut off, the
// result raised to at least 1, times 1000 (a value out of range counts as 1).
int64_t CpuQuotaUs(double cpu_percent);
// The memory limit in bytes for `memory_mib`, at least 1 MiB.
int64_t MemoryLimitBytes(int32_t memory_mib);

// Where the plain lines go: the agent's standard output and its standard-error log.
struct Console {
  std::ostream* out = &std::cout;
  // Receives each standard-error log message; empty: the process's standard-error log.
  std::function<void(std::string_view)> stderr_log;
};

class CGroupLimiter {
 public:
  // `pid` is the process moved into the group and reprioritised (the agent's own in
  // production); `paths` names the mount table and every cgroup file.
  CGroupLimiter(ConfigStore& config, HostPaths paths, int pid, PrioritySetter set_priority, Clock& clock,
                Console console = {});

  // Start-up, early: decides the switches from the configuration and the kernel
  // release (host::UnameRelease).
  void SetCGroupSwitch();
  // The same with the release (or the uname error) given.
  void SetCGroupSwitch(const absl::StatusOr<std::string>& release);

  // Start-up, after the collectors run: reads the host's memory total (0 with an
  // ERROR line when unreadable), removes an earlier run's groups, applies the limits.
  void ApplyLimits();

  // Removes the group directories an earlier run left (after a 2 s pause),
  // whatever the switches say.
  void DeleteCGroupsMountPoint();
  // After a 2 s pause: sets the priority, then creates the groups, writes the
  // limits and moves the process in. `total_memory_kb` 0 means unknown.
  void StartCGroup(uint64_t total_memory_kb);

  // Finds the first cgroup or cgroup2 line of the mount table and sets the directories.
  absl::Status FindCGroupsMountPoint();
  void LimitCpu(const std::string& dir, const std::string& period, const std::string& quota);
  void LimitMem(const std::string& dir, const std::string& limit);
  void AddTask(const std::string& pid);
  void SetPriority(int pid, int nice);
  // Removes `path` (a group directory must hold no process); absent paths are left alone.
  void RemoveFile(const std::string& path);

  bool cpu_switch() const { return cpu_switch_; }
  bool mem_switch() const { return mem_switch_; }
  const std::string& release_version() const { return release_version_; }
  bool is_v2() const { return is_v2_; }
  // Host paths as read from the mount table (not prefixed with the HostPaths root).
  const std::string& dir() const { return dir_; }
  const std::string& cpu_dir() const { return cpu_dir_; }
  const std::string& mem_dir() const { return mem_dir_; }

 private:
  absl::Status MakeGroupDir(const std::string& dir);
  absl::Status WriteControl(const std::string& dir, std::string_view file, const std::string& value);
  void StderrLog(std::string_view message);

  ConfigStore& config_;
  const HostPaths paths_;
  const int pid_;
  PrioritySetter set_priority_;
  Clock& clock_;
  Console console_;

  bool cpu_switch_ = false;
  bool mem_switch_ = false;
  std::string release_version_;
  bool is_v2_ = false;
  std::string dir_;
  std::string cpu_dir_;
  std::string mem_dir_;
};

}  // namespace agent::cgroup
