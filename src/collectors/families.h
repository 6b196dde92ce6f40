// Every collector family of the agent, in one object: what the collector table
// can run and what the history loops must refresh come from here, so a family is
// added in one place. The agent (app/agent.h) and the golden pass
// (tests/collectors/golden_test.cpp) build the same object.
//
//   family          collectors                                       refresh
//   cpu             CpuMetrics                                       every second
//   memory          MemMetrics                                       -
//   load            LoadAvgMetrics                                   -
//   disk_space      DfMetrics, FilledDataMetrics                     -
//   disk_io         IOStatsMetrics                                   every second, after the CPU
//   net             NetMetrics                                       every interval.net
//   host_counters   PortMetrics, Top, SocketStatSummaryMetrics,      -
//                   OpenFileNum
//   processes       ProcessMetricsSafe, ProcessStatus, ProcessPercent  every transfer.interval/2 (at least 1)
//   agent_self      AgentMetrics, AgentAddrResolution, AgentRetry    every interval.agent
//
// The kernel-log alarm ("KernelLog") is the klog scanner's, a layer above; the
// agent registers it beside these.
//
// Threads: built and registered on the start-up thread; the families' own headers
// say which thread calls what afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "collectors/agent_self.h"
#include "collectors/collector_table.h"
#include "collectors/context.h"
#include "collectors/cpu.h"
#include "collectors/disk_io.h"
#include "collectors/disk_space.h"
#include "collectors/host_counters.h"
#include "collectors/load.h"
#include "collectors/memory.h"
#include "collectors/net.h"
#include "collectors/processes.h"
#include "collectors/watch_list.h"
#include "metric/collector.h"

namespace agent::collectors {

class Families {
 public:
  // `watch_list` (ports and processes to watch) and `retries` must outlive the
  // families; `self_pid`, `find_updater` and `url_check` are the agent family's
  // (AgentCollectors).
  Families(const CollectorContext& context, const WatchList& watch_list, RetryCounters retries, int32_t self_pid,
           AgentCollectors::PidFinder find_updater = {}, AgentCollectors::UrlCheck url_check = HttpGetCompletes);
  Families(const Families&) = delete;
  Families& operator=(const Families&) = delete;

  // Provides every family's collectors to `set`; the families must outlive it.
  void Register(CollectorSet& set);
  // Every family's refreshes in family order, so the one-second pass reads the
  // CPU before the disks.
  std::vector<Refresh> Refreshes();

  CpuCollectors cpu;
  MemoryCollectors memory;
  LoadCollectors load;
  DiskSpaceCollectors disk_space;
  DiskIoCollectors disk_io;
  NetCollectors net;
  HostCounterCollectors host_counters;
  ProcessCollectors processes;
  AgentCollectors agent_self;
};

}  // namespace agent::collectors
