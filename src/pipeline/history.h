// The history loops: they run the refreshes that the collector families declare
// (metric/collector.h), which keep the raw readings collectors compute rates and
// shares from (interfaces, processes, CPU, disks) fresh. One loop per period:
//
//   hist-net      every interval.net seconds
//   hist-self     every interval.agent seconds
//   hist-procs    every transfer.interval / 2 seconds, at least 1
//   every-second  every second, the refreshes in the order they were declared
//
// Threads: each loop is one std::jthread sleeping through the Clock; every loop is
// started, with or without refreshes of its period. The real process never stops
// them; tests do, by destroying the History (or calling Stop), which requests every
// stop and joins.
#pragma once

#include <thread>
#include <vector>

#include "common/clock.h"
#include "core/config.h"
#include "metric/collector.h"

namespace agent::pipeline {

class History {
 public:
  History(ConfigStore& config, Clock& clock);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Starts the four loops over `refreshes` and returns. Each loop runs its
  // refreshes at once; sleep lengths are read from the current configuration on
  // every pass. Called once.
  void Start(const std::vector<Refresh>& refreshes);
  // Ends every loop; joins them.
  void Stop();

 private:
  // The loop named `name` over the refreshes of `period`.
  void StartLoop(const char* name, RefreshPeriod period, const std::vector<Refresh>& refreshes);
  // The pause after a pass of the loop of `period`, in seconds.
  int64_t PauseSeconds(RefreshPeriod period) const;

  ConfigStore& config_;
  Clock& clock_;
  std::vector<std::jthread> tasks_;
};

}  // namespace agent::pipeline
