// The memory collector ("MemMetrics"): eight samples without tags from
// /proc/meminfo, in KiB and percent, mirrored into the memory gauges.
//
// "Free" memory is what is available for new work (MemAvailable), not the
// kernel's MemFree; kernels without MemAvailable get MemFree + Buffers + Cached.
//
// Threads: stateless apart from the gauges, which register themselves once on the
// first successful run (MirrorGauges makes that safe); runs on its row's thread.
#pragma once

#include "collectors/collector_table.h"
#include "collectors/context.h"
#include "host/meminfo.h"

namespace agent::collectors {

// The figures of one memory reading.
struct MemUsage {
  double used = 0;  // KiB
  double free = 0;  // KiB, the available memory
  double used_percent = 0;
  double free_percent = 0;
  double swap_used = 0;  // KiB
  double swap_free = 0;  // KiB
  double swap_used_percent = 0;
  double swap_free_percent = 0;

  bool operator==(const MemUsage&) const = default;
};

// Percentages are rounded to one decimal; a total of 0 gives 0 percent.
MemUsage MemUsageOf(const host::Mem& mem);

class MemoryCollectors {
 public:
  explicit MemoryCollectors(CollectorContext context);

  // The eight samples, or nothing (logged) when /proc/meminfo cannot be read.
  CollectResult MemMetrics();

  // Provides "MemMetrics".
  void Register(CollectorSet& set);

 private:
  CollectorContext context_;
};

}  // namespace agent::collectors
