// CPU metrics: the share of each kind of CPU time, per processor and for the
// whole machine, over the last one-second window.
//
// Threads: UpdateCpuStat() is called once a second by the history loop, the one
// writer of the history; CpuMetrics() runs on its collector row's thread and
// GetProcStats() on HTTP handler threads, both as readers.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "collectors/collector_table.h"
#include "collectors/context.h"
#include "host/proc_stat.h"

namespace agent::collectors {

// Shares of one CPU's time over one window, in percent (0 to 100, unrounded).
struct CpuRatios {
  double usage = 0;  // everything but idle
  double iowait = 0;
  double irq = 0;
  double soft_irq = 0;
  double idle = 0;
  double user = 0;
  double nice = 0;
  double system = 0;
  double steal = 0;
  double guest = 0;
};

// The shares between two readings of one CPU line. The differences are taken
// without sign; an iowait counter that went backwards (the kernel's can) gives an
// iowait of 0 and a warning. A window in which the total did not move gives NaN.
CpuRatios ComputeCpuRatios(const host::CpuUsage& newest, const host::CpuUsage& previous);

class CpuCollectors {
 public:
  explicit CpuCollectors(CollectorContext context);

  // One read of /proc/stat; a failure is logged and returned.
  absl::StatusOr<host::ProcStat> CurrentProcStat() const;

  // Reads /proc/stat and shifts it into the two-deep history. On a failed read
  // the history keeps its two readings. A CPU whose counters did not move keeps
  // its last moving pair, so its shares repeat the previous window's instead of
  // dividing by zero.
  absl::Status UpdateCpuStat();

  // True once the history holds two readings.
  bool CpuPrepared() const;

  // Copies of the history, newest first; a slot not yet filled is empty.
  std::vector<std::optional<host::ProcStat>> GetProcStats() const;

  // Ten samples per CPU line (tagged cpu=<line name>, cpu=cpu for the whole
  // machine) and the four soft-interrupt threshold counts; an empty list before
  // the history holds two readings. Sets the cpu_* mirror gauges.
  CollectResult CpuMetrics();

  // Provides "CpuMetrics".
  void Register(CollectorSet& collectors);
  // UpdateCpuStat every second.
  std::vector<Refresh> Refreshes();

 private:
  // Gives CPUs whose total did not move the pair of their last moving window.
  void CarryStillCpus(host::ProcStat& fresh);
  void SetGauges(const std::string& cpu, const CpuRatios& ratios);

  CollectorContext context_;
  const std::string stat_path_;
  // The writer's own state, reused by every UpdateCpuStat: the file's text and the
  // reading that drops out of the history, which the next reading is parsed into.
  std::mutex update_mu_;
  std::string read_buffer_;  // guarded by update_mu_
  host::ProcStat spare_;     // guarded by update_mu_
  mutable std::shared_mutex mu_;
  std::optional<host::ProcStat> newest_;    // guarded by mu_
  std::optional<host::ProcStat> previous_;  // guarded by mu_
};

}  // namespace agent::collectors
