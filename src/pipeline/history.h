// The history loops: they keep the raw readings from which collectors compute
// rates and shares (interfaces, processes, CPU, disks) fresh, and start the
// kernel-log scanner.
//
// Threads: each loop is one std::jthread sleeping through the Clock. The real
// process never stops them; tests do, by destroying the History (or calling Stop),
// which requests every stop and joins.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "core/config.h"

namespace agent::pipeline {

// The functions the history loops call (every member has an initialiser, so
// designated initialisers may leave any out). Empty ones are skipped; their loops
// still run, so the defaults they write into the configuration are there for others.
struct HistoryHooks {
  std::function<void()> update_if_stats{};  // interface counters, every interval.net s
  // Per-process CPU measurements block a second per process, so these two take the
  // loop's stop token and end early when it is set.
  std::function<void(std::stop_token)> update_process_stat{};         // the agent, every interval.agent s
  std::function<void(std::stop_token)> update_common_process_stat{};  // watched processes, every transfer.interval/2 s
  std::function<void()> update_cpu_stat{};                            // every second
  std::function<void()> update_disk_stats{};                          // every second, after the CPU
  // Every second, after the reads: checks that must never block (they hand work to
  // threads of their own), riding this loop's wake instead of a timer of their own.
  std::function<void()> every_second{};
  // The kernel-log scanner: started once with log.logdir; runs until `stop`.
  std::function<void(const std::string& logdir, std::stop_token stop)> collect_kernel_log{};
};

class History {
 public:
  History(ConfigStore& config, Clock& clock);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Starts the four loops and the kernel-log scanner and returns. Each loop takes
  // its first reading at once; sleep lengths are read from the current
  // configuration on every pass. Called once.
  void Start(HistoryHooks hooks);
  // Ends every loop and the scanner; joins them.
  void Stop();

 private:
  ConfigStore& config_;
  Clock& clock_;
  std::vector<std::jthread> tasks_;
};

}  // namespace agent::pipeline
