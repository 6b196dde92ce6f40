// The load collector ("LoadAvgMetrics"): the 1, 5 and 15 minute load averages
// from /proc/loadavg as three samples without tags, mirrored into the load gauges.
//
// Threads: stateless; runs on its row's thread.
#pragma once

#include "collectors/collector_table.h"
#include "collectors/context.h"

namespace agent::collectors {

class LoadCollectors {
 public:
  explicit LoadCollectors(CollectorContext context);

  // The three samples, or nothing (logged) when /proc/loadavg cannot be read.
  CollectResult LoadAvgMetrics();

  // Provides "LoadAvgMetrics".
  void Register(CollectorSet& set);

 private:
  CollectorContext context_;
};

}  // namespace agent::collectors
