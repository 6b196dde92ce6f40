/*
 * Ranks processes by the CPU time they used between two readings of /proc. ReadTaskTicks takes one
 * reading, parsing each stat file with ParseTaskStat; the caller takes two and passes them to
 * BusiestByCpuShare with the time between them. EffectiveUid stands apart and reads one process's
 * status file.
 */
#include "host/cpu_share.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "common/file.h"
#include "common/numeric.h"
#include "host/process_info.h"
#include "host/read_buffer.h"

namespace agent::host {

std::optional<TaskTicks> ParseTaskStat(int32_t pid, std::string_view text) {
  // The name is split off first because it may itself contain spaces, which would shift the fields
  // after it.
  const std::optional<StatText> split = SplitStatText(text);
  if (!split || !split->name) return std::nullopt;
  // Fields after the name: state=0, ..., utime=11, stime=12, ..., rss=21.
  std::string_view rest = split->rest;
  // Sized to end at rss, the last field needed; a text with fewer fields is rejected.
  std::string_view fields[22];
  for (std::string_view& field : fields) {
    field = NextField(rest);
    if (field.empty()) return std::nullopt;
  }
  const auto utime = ParseWhole<uint64_t>(fields[11]);
  const auto stime = ParseWhole<uint64_t>(fields[12]);
  const auto rss = ParseWhole<int64_t>(fields[21]);
  if (!utime || !stime || !rss) return std::nullopt;
  return TaskTicks{.pid = pid, .ticks = *utime + *stime, .rss_pages = *rss, .comm = std::string(*split->name)};
}

absl::StatusOr<std::vector<TaskTicks>> ReadTaskTicks(const HostPaths& paths) {
  absl::StatusOr<std::vector<int32_t>> pids = collectors::ProcessFacts(paths).Pids();
  if (!pids.ok()) return pids.status();
  std::vector<TaskTicks> tasks;
  tasks.reserve(pids->size());
  std::string buffer;
  for (const int32_t pid : *pids) {
    if (!ReadFileInto(paths.Proc(fmt::format("{}/stat", pid)), buffer).ok()) continue;  // ended meanwhile
    if (std::optional<TaskTicks> task = ParseTaskStat(pid, buffer)) tasks.push_back(*std::move(task));
  }
  return tasks;
}

std::vector<CpuShare> BusiestByCpuShare(const std::vector<TaskTicks>& before, const std::vector<TaskTicks>& after,
                                        double window_seconds, double ticks_per_second, size_t count) {
  std::unordered_map<int32_t, uint64_t> earlier;
  earlier.reserve(before.size());
  for (const TaskTicks& task : before) earlier[task.pid] = task.ticks;
  std::vector<std::pair<uint64_t, const TaskTicks*>> ranked;  // ticks in the window, process
  ranked.reserve(after.size());
  for (const TaskTicks& task : after) {
    const auto it = earlier.find(task.pid);
    // A count lower than before means the pid now belongs to a new process, so all its ticks
    // count: 500 then 650 gives 150, but 500 then 30 gives 30.
    const uint64_t start = it == earlier.end() || it->second > task.ticks ? 0 : it->second;
    ranked.emplace_back(task.ticks - start, &task);
  }
  // `after` is in ascending pid order; a stable sort keeps it for equal shares.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ranked.resize(std::min(count, ranked.size()));
  std::vector<CpuShare> shares;
  for (const auto& [ticks, task] : ranked) {
    // With 100 ticks per second and a window of 0.5 s, 100 ticks give 100 * 100 / 50 = 200
    // percent, two full CPUs.
    shares.push_back({*task, 100.0 * static_cast<double>(ticks) / (ticks_per_second * window_seconds)});
  }
  return shares;
}

absl::StatusOr<uint32_t> EffectiveUid(const HostPaths& paths, int32_t pid) {
  const std::string path = paths.Proc(fmt::format("{}/status", pid));
  absl::StatusOr<std::string> status = ToString(path);
  if (!status.ok()) return status.status();
  if (std::optional<uint32_t> uid = ParseEffectiveUid(*status)) return *uid;
  return absl::InvalidArgumentError("no effective uid in " + path);
}

}  // namespace agent::host
