/*
 * Keeps run statistics per script list and copies them into gauges. Plugin tasks write through the
 * Update methods, while MirrorPluginStats reads by way of the getters, whose copies let the gauges
 * be set without holding a lock.
 */
#include "plugins/plugin_stats.h"

#include <chrono>
#include <mutex>

#include "log/log.h"

namespace agent::plugins {
namespace {

void SetAll(const GaugeFamily& family, const LatencyMap& values) {
  for (const auto& [script_name, value] : values) {
    family.With({"plugin=" + script_name}).Set(static_cast<double>(value));
  }
}

}  // namespace

void PluginStats::UpdateLatency(Clock::SteadyTime start, const std::string& script_name) {
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - start).count();
  std::unique_lock latency_lock(latency_mu_);
  std::unique_lock max_lock(max_latency_mu_);
  latency_[script_name] = elapsed;
  // The first run sets the maximum, later ones only raise it: runs of 120, 80 and 200 ms leave
  // 120, 120 and 200.
  auto [it, inserted] = max_latency_.try_emplace(script_name, elapsed);
  if (!inserted && it->second < elapsed) it->second = elapsed;
  log::Infof("[scheduler][updateLatency] run plugin:{}, latency time:{}\n", script_name, elapsed);
}

void PluginStats::UpdateFailedNum(const std::string& script_name) {
  std::unique_lock lock(failed_mu_);
  // A missing entry starts at 0, so the first failure gives 1; a script that has never failed has
  // no entry.
  ++failed_[script_name];
}

LatencyMap PluginStats::GetCurrentLatencyMap() const {
  std::shared_lock lock(latency_mu_);
  return latency_;
}

LatencyMap PluginStats::GetMaxLatencyMap() const {
  std::shared_lock lock(max_latency_mu_);
  return max_latency_;
}

LatencyMap PluginStats::GetFailedNumMap() const {
  std::shared_lock lock(failed_mu_);
  return failed_;
}

// Each map is copied under its own lock, so the three may reflect slightly different moments.
void MirrorPluginStats(const PluginStats& stats, const MirrorGauges& gauges) {
  SetAll(gauges.plugin_current_latency, stats.GetCurrentLatencyMap());
  SetAll(gauges.plugin_max_latency, stats.GetMaxLatencyMap());
  SetAll(gauges.plugin_fail_num, stats.GetFailedNumMap());
}

void PluginsToPrometheus(const PluginStats& stats, const MirrorGauges& gauges, ConfigStore& config, Clock& clock,
                         std::stop_token stop) {
  const std::chrono::seconds pause(config.Get()->heartbeat.interval);
  // The body precedes the wait, so one pass happens even when stop was already requested.
  do {
    MirrorPluginStats(stats, gauges);
  } while (clock.SleepFor(pause, stop));
}

}  // namespace agent::plugins
