// The task of one plugin: waits a random offset of 0 to Frequency - 1 seconds,
// then runs the plugin on a ticker of Frequency seconds until stopped. Runs never
// overlap; a tick that falls due during a run is handled right after it, further
// ones are dropped.
//
// Threads: Schedule starts one std::jthread. Stop only asks it to end (a run in
// progress completes, then the task ends at its next wait), so retiring a plugin
// never waits for its script; Join or the destructor waits for the task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "common/clock.h"
#include "common/random.h"
#include "plugins/plugin_runner.h"

namespace agent::plugins {

class PluginScheduler {
 public:
  using RunFn = std::function<void(const MonitorItem&)>;

  // `plugin.frequency` must be above 0 (the synchronisation sees to it).
  PluginScheduler(MonitorItem plugin, RunFn run, Clock& clock, Random& random);
  ~PluginScheduler();  // stops and joins
  PluginScheduler(const PluginScheduler&) = delete;
  PluginScheduler& operator=(const PluginScheduler&) = delete;

  void Schedule();
  void Stop();
  // True once the task has ended (or was never started).
  bool Ended() const { return !started_ || ended_->load(); }

  const MonitorItem& plugin() const { return plugin_; }

 private:
  void Loop(std::stop_token stop);

  const MonitorItem plugin_;
  RunFn run_;
  Clock& clock_;
  Random& random_;
  bool started_ = false;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread task_;
};

}  // namespace agent::plugins
