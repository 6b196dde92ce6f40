// Facts about the host's processes, read from /proc under HostPaths: the list of
// pids, and per process its argument list, parent, state, open descriptors,
// creation time, resident memory and CPU use. Every call reads its files afresh;
// a process that has exited gives an error whose text contains
// "no such file or directory".
//
// Threads: stateless apart from the boot time read once; any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "common/host_paths.h"

namespace agent::collectors {

class ProcessFacts {
 public:
  explicit ProcessFacts(HostPaths paths);

  // The pids of /proc, in ascending order.
  absl::StatusOr<std::vector<int32_t>> Pids() const;
  // The NUL-separated argument list; empty for kernel threads.
  absl::StatusOr<std::vector<std::string>> Cmdline(int32_t pid) const;
  absl::StatusOr<int32_t> Ppid(int32_t pid) const;
  // The text after "State:" in the status file, e.g. "S (sleeping)".
  absl::StatusOr<std::string> State(int32_t pid) const;
  // Descriptors whose link can be read.
  absl::StatusOr<int32_t> NumFds(int32_t pid) const;
  // Milliseconds since the epoch at which the process started.
  absl::StatusOr<int64_t> CreateTimeMs(int32_t pid) const;
  absl::StatusOr<uint64_t> RssBytes(int32_t pid) const;
  // Resident size as a percentage of the host's physical memory.
  absl::StatusOr<double> MemoryPercent(int32_t pid) const;
  // User plus system CPU time consumed so far, in seconds.
  absl::StatusOr<double> CpuSeconds(int32_t pid) const;
  // CPU time consumed over `interval` (slept on `clock`) as a percentage of one
  // CPU's wall time: above 100 when several CPUs work for the process.
  absl::StatusOr<double> CpuPercent(int32_t pid, std::chrono::nanoseconds interval, Clock& clock,
                                    std::stop_token stop = {}) const;

 private:
  struct Stat;
  absl::StatusOr<Stat> ReadStat(int32_t pid) const;
  absl::StatusOr<int64_t> BootTimeSeconds() const;
  std::string PidPath(int32_t pid, std::string_view file) const;

  HostPaths paths_;
  mutable std::mutex boot_mu_;
  mutable std::optional<int64_t> boot_time_;
};

}  // namespace agent::collectors
