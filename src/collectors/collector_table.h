// The collector table: fifteen rows, each a list of collectors that the
// scheduler runs together, in order, at the row's period.
//
// Rows name their collectors; the functions come from a CollectorSet in which
// each collector family registers what it provides. A name nobody registered
// runs a placeholder that reports "nothing could be collected", so families are
// added one by one without touching the table.
//
//   Row  Collectors, in calling order                      Period              Provided by
//    1   PortMetrics, ProcessMetricsSafe, ProcessStatus    transfer.interval   HostCounterCollectors (collectors/host_counters.h), ProcessCollectors (collectors/processes.h)
//    2   IOStatsMetrics                                    interval.diskio     DiskIoCollectors (collectors/disk_io.h)
//    3   Top, SocketStatSummaryMetrics                     transfer.interval   HostCounterCollectors (collectors/host_counters.h)
//    4   LoadAvgMetrics                                    interval.load       LoadCollectors (collectors/load.h)
//    5   MemMetrics                                        interval.mem        MemoryCollectors (collectors/memory.h)
//    6   CpuMetrics                                        interval.cpu        CpuCollectors (collectors/cpu.h)
//    7   NetMetrics                                        interval.net        NetCollectors (collectors/net.h)
//    8   DfMetrics                                         transfer.interval   DiskSpaceCollectors (collectors/disk_space.h)
//    9   AgentMetrics                                      interval.agent      AgentCollectors (collectors/agent_self.h)
//   10   ProcessPercent                                    transfer.interval   ProcessCollectors (collectors/processes.h)
//   11   AgentAddrResolution                               transfer.interval   AgentCollectors (collectors/agent_self.h)
//   12   AgentRetry                                        transfer.interval   AgentCollectors (collectors/agent_self.h)
//   13   FilledDataMetrics                                 transfer.interval   DiskSpaceCollectors (collectors/disk_space.h)
//   14   KernelLog                                         transfer.interval   KernelLogScanner (klog/scanner.h)
//   15   OpenFileNum                                       transfer.interval   HostCounterCollectors (collectors/host_counters.h)
//
// Periods are taken as the record holds them (Resolve() made each at least 1).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "core/config.h"
#include "metric/collector.h"
#include "metric/metric_value.h"

namespace agent::collectors {

// The collector functions available to the table, by collector name. Filled at
// start-up before BuildCollectorTable and not changed afterwards.
class CollectorSet {
 public:
  // Provides `name`, replacing an earlier function; an error for a name that is
  // in no row of the table.
  absl::Status Register(std::string_view name, CollectFunc run);
  bool Contains(std::string_view name) const;
  // The registered function, or the placeholder when there is none.
  Collector Get(std::string_view name) const;

 private:
  std::map<std::string, CollectFunc, std::less<>> funcs_;
};

// The fifteen rows, with periods read from `config` once.
CollectorTable BuildCollectorTable(const GlobalConfig& config, const CollectorSet& collectors);

// Names of the table that `collectors` does not provide, in table order.
std::vector<std::string> MissingCollectors(const CollectorSet& collectors);

}  // namespace agent::collectors
