// Per-plugin run statistics, keyed by the plugin's whole script-name list: the
// duration of the last run, the longest run and the number of failed runs, plus
// the count of samples decoded from numeric plugins. Entries are never removed.
// The gauge mirror copies the three maps into the plugin gauges.
//
// Threads: every plugin task writes; the gauge mirror and the statistics route
// read copies. Each map has its own read-write lock; UpdateLatency takes the
// current-latency lock before the max-latency lock and nothing takes them in the
// other order. The sample count is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "core/config.h"
#include "metric/gauges.h"

namespace agent::plugins {

using LatencyMap = std::map<std::string, int64_t>;

class PluginStats {
 public:
  explicit PluginStats(Clock& clock) : clock_(clock) {}

  // Records a run that started at `start` (monotonic): its duration in whole
  // milliseconds becomes the current latency, and the maximum when larger.
  void UpdateLatency(Clock::SteadyTime start, const std::string& script_name);
  // One more failed run.
  void UpdateFailedNum(const std::string& script_name);

  // Copies taken under the read locks.
  LatencyMap GetCurrentLatencyMap() const;
  LatencyMap GetMaxLatencyMap() const;
  LatencyMap GetFailedNumMap() const;

  // Samples decoded from plugins that report numbers (report type 0).
  std::atomic<int64_t> plugin_samples{0};

 private:
  Clock& clock_;
  mutable std::shared_mutex latency_mu_;
  LatencyMap latency_;
  mutable std::shared_mutex max_latency_mu_;
  LatencyMap max_latency_;
  mutable std::shared_mutex failed_mu_;
  LatencyMap failed_;
};

// The gauge mirror: sets plugin_current_latency, plugin_max_latency and
// plugin_fail_num (label "plugin" = "plugin=" + script names) from copies of the
// maps, at once and then every heartbeat.interval seconds (read once),
// until stopped.
void PluginsToPrometheus(const PluginStats& stats, const MirrorGauges& gauges, ConfigStore& config, Clock& clock,
                         std::stop_token stop);

// One pass of the mirror.
void MirrorPluginStats(const PluginStats& stats, const MirrorGauges& gauges);

}  // namespace agent::plugins
