// The agent's own process figures, read from /proc/self through HostPaths (so
// tests read a fixture tree): CPU time, memory, threads, start time, descriptors.
//
// Threads: stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "common/host_paths.h"

namespace agent::http {

struct SelfProcess {
  double cpu_seconds = 0;  // user + system
  int64_t rss_bytes = 0;
  int64_t vsize_bytes = 0;
  int64_t threads = 0;
  Clock::SysTime start_time{};  // boot time + start ticks
};

// /proc/self/stat and the boot time of /proc/stat.
absl::StatusOr<SelfProcess> ReadSelfProcess(const HostPaths& paths);
// Entries of /proc/self/fd.
absl::StatusOr<int64_t> CountOpenFds(const HostPaths& paths);
// The soft "Max open files" of /proc/self/limits ("unlimited" gives -1).
absl::StatusOr<int64_t> MaxOpenFds(const HostPaths& paths);
// Threads of the process (from /proc/self/stat), at least 1.
int64_t ThreadCount(const HostPaths& paths);

// Average CPU use over the life of the process, in percent, rounded to two decimals.
double LifetimeCpuPercent(const SelfProcess& process, Clock::SysTime now);

}  // namespace agent::http
