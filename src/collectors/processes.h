// Process monitoring: the processes the heartbeat service asks to watch, process
// counts by state, the share of the pid space in use, and the per-pid CPU cache.
//
//   "ProcessMetricsSafe"  per watched name: alive, and per matching process its open
//                         files, elapsed time, CPU (from the cache), memory and RSS
//   "ProcessStatus"       user-space processes in the states R, D, S and Z
//   "ProcessPercent"      threads on the host and their share of pid_max
//
// Measuring a process's CPU takes a second, so the collectors only read the CPU
// cache; two history loops fill it: UpdateCommonProcessStat (every process that a
// watched name names; this family's refresh) and UpdateProcessStat (the agent and
// its updater; the agent family's refresh, collectors/agent_self.h).
//
// A watched name names the processes whose USER or COMMAND text, as `ps aux` prints
// them, holds it (host/ps_columns.h builds both from /proc, with the user names of
// the host's passwd file): the loop once searched every whole `ps aux` line, and
// these two texts are what a name could find there besides numbers. A name that
// `ps aux`'s header line holds (the empty name too) logs the error that parsing the
// header's PID field gave: `strconv.Atoi: parsing "PID": invalid syntax`.
//
// Per-name state: a name whose processes keep changing (more than five new pids
// while followed per pid) goes to sleep: its samples carry pid -1 so the number of
// series stays small. It recovers after a pass in which every matching pid had
// been seen within the hour, and keeps pid -1 for 180 s after its last sleep pass.
//
// The mirror gauge process_alive holds the series of the last pass only: those of
// pids (and watched names) that a pass no longer sees are removed.
//
// Threads: each collector runs on its row's thread; the per-name records and the
// process_alive series are used by ProcessMetricsSafe's thread only, the user names
// by UpdateCommonProcessStat's (`hist-procs`). The CPU cache is shared (readers-writer lock).
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/status/statusor.h"
#include "collectors/collector_table.h"
#include "collectors/context.h"
#include "collectors/watch_list.h"
#include "common/expiring_map.h"
#include "host/process_info.h"
#include "host/ps_columns.h"
#include "host/user_names.h"
#include "metric/gauges.h"

namespace agent::collectors {

// The CPU percentage last measured per pid. Entries are overwritten, never removed.
class ProcessCpuCache {
 public:
  void Add(int32_t pid, double percent);
  // The error "[getProcessStat] GProcessCPUMap no this pid" (logged) when the pid
  // was never measured.
  absl::StatusOr<double> Get(int32_t pid) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<int32_t, double> percent_;
};

// What is kept per watched process name between passes.
struct WatchedProcessRecord {
  WatchedProcessRecord(Clock& clock, std::string name, int32_t type, std::string tag);

  std::string name;
  int32_t type = 0;
  std::string tag;                          // tags of the next samples
  ExpiringMap<std::string, int> pids_seen;  // within the hour
  int64_t sleep_time = 0;                   // Unix seconds of the last sleep pass
  int new_thread_num = 0;                   // unseen pids counted in the normal state
  bool status = true;                       // true: normal, false: sleep
  bool new_create = true;                   // until the record is used a second time
};

// Whether a process with this argument list is one of `item`'s: type 1 compares the
// program's base name with the name, type 2 looks for the name in the arguments.
// A lone argument element holding spaces is first split at each space.
bool ProcessMatches(const MonitorProcess& item, int32_t pid, std::vector<std::string> cmdline);

// "ProcessName:\"nginx\" ProcessType:1": the text form of a watched process.
std::string MonitorProcessText(const MonitorProcess& process);

// Threads on the host (each holds a pid) and their share of pid_max, in percent.
struct ProcessCount {
  double count = 0;
  double used_percent = 0;
};

// Counts the task entries of every process. A process that ended since /proc was
// listed is passed over; any other listing that fails fails the count (logged).
absl::StatusOr<ProcessCount> CountThreads(const HostPaths& paths);

// The pattern (an extended regular expression, as `pgrep -f` takes it) that finds
// the updater process by its command line.
inline constexpr std::string_view kUpdaterPattern = "agent-update/bin/agent-update";

// The pid (as text) of the one process whose command line matches `pattern`, read
// from /proc as `pgrep -f` reads it (host/process_lookup.h): "process not exist"
// when none does (or the look-up fails), "multiple process" when several do.
// Look-ups start no process, so concurrent look-ups never find one another.
absl::StatusOr<std::string> GetPid(std::string_view pattern = kUpdaterPattern,
                                   const HostPaths& paths = HostPaths::Real());

// The pids of the rows whose USER or COMMAND text holds `name` (every row for "").
std::vector<int32_t> PidsNamedBy(const std::vector<host::PsRow>& rows, std::string_view name);

class ProcessCollectors {
 public:
  ProcessCollectors(CollectorContext context, const WatchList& watch_list);

  CollectResult ProcessMetricsSafe();
  CollectResult ProcessStatus();
  CollectResult ProcessPercent();

  // Measures every process that a watched name names, one second each.
  void UpdateCommonProcessStat(std::stop_token stop = {});
  // The same over an already read table.
  void UpdateCommonProcessStat(const host::PsTable& table, std::stop_token stop = {});
  // Measures the agent itself (pid `self_pid`) and the updater process.
  void UpdateProcessStat(int32_t self_pid, std::stop_token stop = {});

  // Provides the three collectors above.
  void Register(CollectorSet& set);
  // UpdateCommonProcessStat every transfer.interval / 2 seconds (the agent's own
  // measurement is the agent family's: AgentCollectors::Refreshes).
  std::vector<Refresh> Refreshes();

  ProcessCpuCache& cpu_cache() { return cpu_cache_; }
  const ProcessCpuCache& cpu_cache() const { return cpu_cache_; }
  const ProcessFacts& facts() const { return facts_; }

 private:
  std::shared_ptr<WatchedProcessRecord> GetProcRecordByName(const MonitorProcess& item);
  absl::StatusOr<std::vector<int32_t>> GetInfoByProcName(const MonitorProcess& item, const std::vector<int32_t>& pids);
  void SetProcRecord(WatchedProcessRecord& record, int& stable, int32_t pid);
  void CollectProcess(WatchedProcessRecord& record, int32_t pid, std::vector<MetricValue>& samples);
  void CollectMonitored(const MonitorProcess& item, const std::vector<int32_t>& pids,
                        std::vector<MetricValue>& samples);
  // The CPU use of `pid` over one second; 0 (logged) when it cannot be measured.
  double GetPidCpuPercent(int32_t pid, std::stop_token stop);
  int64_t NowSeconds() const;

  CollectorContext context_;
  const WatchList& watch_list_;
  ProcessFacts facts_;
  host::UserNames user_names_;
  ProcessCpuCache cpu_cache_;
  ExpiringMap<std::string, std::shared_ptr<WatchedProcessRecord>> process_data_map_;
  // The process_alive series of the last pass: a pid that is gone loses its series.
  PassSeries alive_series_;
};

}  // namespace agent::collectors
