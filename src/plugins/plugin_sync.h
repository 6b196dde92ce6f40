// Plugin synchronisation: once per heartbeat.interval seconds (read
// once) the host's plugin list is fetched from the heartbeat service; the
// watched processes and ports that came with it are published whole into the
// WatchList, script files that no plugin names any more are removed from the
// plugin directory (with the signatures kept beside them), plugins that were
// withdrawn are retired and new ones started.
//
// A plugin is identified by its whole ScriptMD5 text: an item whose digest text is
// unchanged keeps its scheduler and the item it started with; a changed digest
// retires the old plugin and starts a new one. An item without digests never runs.
//
// Threads: SyncMinePlugins starts two std::jthreads, the synchronisation loop and
// the plugin gauge mirror. The plugin maps are changed only by the loop (or by a
// test calling RunCycle while no loop runs); the accessors read them under a lock.
// Retired schedulers are stopped at once and joined once their task has ended, so
// a script still running never holds up the loop. The destructor stops everything.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "collectors/watch_list.h"
#include "common/clock.h"
#include "common/random.h"
#include "core/config.h"
#include "metric/gauges.h"
#include "plugins/plugin_runner.h"
#include "plugins/plugin_scheduler.h"
#include "plugins/plugin_stats.h"
#include "proto/kestrel3.pb.h"

namespace agent::plugins {

// The heartbeat client's plugin fetch for a host address.
using MinePluginsFn = std::function<absl::StatusOr<kestrel3::MonitorItemsResponse>(const std::string& ip)>;

// The plugins of a reply, keyed by digest text (a later item wins); items without digests are left out.
using PluginSet = std::map<std::string, MonitorItem>;

MonitorItem FromWire(const kestrel3::MonitorItem& item);

// Frequency of a plugin whose configured one is not above 0.
inline constexpr int64_t kDefaultPluginFrequency = 60;

class PluginSync {
 public:
  PluginSync(ConfigStore& config, Clock& clock, Random& random, MinePluginsFn mine_plugins,
             collectors::WatchList& watch_list, PluginScheduler::RunFn run, const PluginStats& stats,
             const MirrorGauges& gauges);
  ~PluginSync();
  PluginSync(const PluginSync&) = delete;
  PluginSync& operator=(const PluginSync&) = delete;

  // Starts the synchronisation loop and the gauge mirror, and returns.
  void SyncMinePlugins();

  // One cycle after the period: fetch, publish, sweep, retire, start. False when
  // the plugin directory cannot be listed, which ends synchronisation for good.
  bool RunCycle();

  // Starts a scheduler for every key of `new_set` not running yet.
  void AddNewPlugins(const PluginSet& new_set);

  // The running plugins: key → the item each was started with.
  PluginSet Plugins() const;
  // Keys that have a scheduler.
  std::vector<std::string> ScheduledKeys() const;

 private:
  void SyncLoop(std::stop_token stop);
  // Removes the entries of the plugin directory that no item names; false when it cannot be listed.
  bool SweepDirectory(const std::string& dir, const kestrel3::MonitorItemsResponse& reply) const;
  void PublishWatchList(const kestrel3::MonitorItemsResponse& reply);
  // Stops and forgets every running plugin whose key `keep` does not hold.
  void RetireAllBut(const PluginSet& keep);
  // Joins retired schedulers whose task has ended.
  void ReapRetired();

  ConfigStore& config_;
  Clock& clock_;
  Random& random_;
  MinePluginsFn mine_plugins_;
  collectors::WatchList& watch_list_;
  PluginScheduler::RunFn run_;
  const PluginStats& stats_;
  const MirrorGauges& gauges_;

  mutable std::mutex mu_;
  PluginSet plugins_;
  std::map<std::string, std::unique_ptr<PluginScheduler>> plugins_with_scheduler_;
  std::vector<std::unique_ptr<PluginScheduler>> retired_;

  std::vector<std::jthread> tasks_;  // last: stopped and joined first
};

}  // namespace agent::plugins
