// The busiest processes over a short window, ranked as top ranks its first frame:
// the CPU ticks of every process (utime + stime of /proc/<pid>/stat) are read
// twice, the window apart, and each process's share is its ticks in between over
// the window's length, in percent of one CPU (so a process busy on two CPUs shows
// 200). Equal shares keep ascending pid order, as top lists them.
//
// A process that started within the window counts all its ticks; one that ended
// is not listed. Only the stat files are read for the ranking; the caller reads
// whatever else it needs of the few processes it keeps.
//
// Threads: stateless; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/host_paths.h"

namespace agent::host {

// One process as one read of its stat file shows it.
struct TaskTicks {
  int32_t pid = 0;
  uint64_t ticks = 0;     // utime + stime, clock ticks
  int64_t rss_pages = 0;  // resident set, pages
  std::string comm{};     // the command name between the parentheses

  bool operator==(const TaskTicks&) const = default;
};

// The fields of one stat text (of process `pid`); nothing when it is malformed.
std::optional<TaskTicks> ParseTaskStat(int32_t pid, std::string_view stat);

// Every process of /proc in ascending pid order. A process that ends while it is
// read, or whose stat file does not parse, is left out; the error is the read
// error of the /proc directory.
absl::StatusOr<std::vector<TaskTicks>> ReadTaskTicks(const HostPaths& paths);

struct CpuShare {
  TaskTicks task;
  double percent = 0;  // of one CPU over the window
};

// The `count` processes of `after` with the largest shares since `before`, over
// `window_seconds` (> 0), highest first.
std::vector<CpuShare> BusiestByCpuShare(const std::vector<TaskTicks>& before, const std::vector<TaskTicks>& after,
                                        double window_seconds, double ticks_per_second, size_t count);

// The effective uid of a process, from /proc/<pid>/status (ParseEffectiveUid of read_buffer.h).
absl::StatusOr<uint32_t> EffectiveUid(const HostPaths& paths, int32_t pid);

}  // namespace agent::host
