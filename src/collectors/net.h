// Network interface metrics: traffic, packet, error and drop rates, link
// utilisation and drop ratios of each interface over the window between its two
// newest readings.
//
// Threads: UpdateIfStats() is called every interval.net seconds by the interface
// history loop, the one writer of the history; NetMetrics() runs on its collector
// row's thread as a reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "collectors/collector_table.h"
#include "collectors/context.h"
#include "host/netdev.h"

namespace agent::collectors {

// One counter of a row, e.g. &host::NetIf::in_bytes.
using NetCounter = int64_t host::NetIf::*;

class NetCollectors {
 public:
  explicit NetCollectors(CollectorContext context);

  // Reads the interfaces that collector.ifaceprefix selects and shifts each row
  // into its interface's two-deep history. On a failed read the history stays as
  // it was. Interfaces are never removed: one that disappears keeps its last pair.
  absl::Status UpdateIfStats();

  // Newest minus previous of `counter` for `iface` (a counter that went backwards
  // gives a negative difference); 0 when the interface has no two readings.
  int64_t NetDelta(std::string_view iface, NetCounter counter) const;

  // Twelve samples per interface that has two readings and carried packets (ten
  // when its name contains "vent": no link utilisation), tagged iface=<name>.
  // Sets the net_* mirror gauges.
  CollectResult NetMetrics();

  // Provides "NetMetrics".
  void Register(CollectorSet& collectors);
  // UpdateIfStats every interval.net seconds.
  std::vector<Refresh> Refreshes();

 private:
  struct Readings {
    std::optional<host::NetIf> newest;
    std::optional<host::NetIf> previous;
  };

  void Report(const host::NetIf& newest, const host::NetIf& previous, std::vector<MetricValue>& samples);

  CollectorContext context_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Readings, std::less<>> history_;  // guarded by mu_
};

}  // namespace agent::collectors
