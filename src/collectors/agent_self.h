// The agent's report on itself.
//
//   "AgentMetrics"         alive, the agent's CPU (from the process CPU cache) and
//                          resident memory, and the same for its updater process
//   "AgentAddrResolution"  whether the plugin download address answers HTTP
//   "AgentRetry"           repeated send attempts to the transfer services so far
//
// Each also sets its mirror gauges. Failures are logged and reported as 0.
//
// Threads: each collector runs on its row's thread and only reads shared state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "collectors/collector_table.h"
#include "collectors/context.h"
#include "collectors/processes.h"

namespace agent::collectors {

// Whether an HTTP GET of `url` completes (with any status) within `timeout`.
bool HttpGetCompletes(const std::string& url, std::chrono::milliseconds timeout);

struct RetryCounters {
  const std::atomic<int64_t>& main;  // repeated attempts against the transfer service
  const std::atomic<int64_t>& gray;  // the same against the gray service
};

class AgentCollectors {
 public:
  using UrlCheck = std::function<bool(const std::string& url, std::chrono::milliseconds timeout)>;
  // Finds the updater process; empty: GetPid under the context's host paths.
  using PidFinder = std::function<absl::StatusOr<std::string>()>;

  AgentCollectors(CollectorContext context, ProcessCollectors& processes, RetryCounters retries, int32_t self_pid,
                  PidFinder find_updater = {}, UrlCheck url_check = HttpGetCompletes);

  CollectResult AgentMetrics();
  CollectResult AgentAddrResolution();
  CollectResult AgentRetry();

  // Provides the three collectors above.
  void Register(CollectorSet& set);
  // Every interval.agent seconds, the CPU of the agent and of its updater measured
  // into the process CPU cache (ProcessCollectors::UpdateProcessStat).
  std::vector<Refresh> Refreshes();

 private:
  // Resident memory of `pid` in whole MiB; 0 when it cannot be read.
  double MemoryMiB(int32_t pid) const;

  CollectorContext context_;
  ProcessCollectors& processes_;
  RetryCounters retries_;
  int32_t self_pid_;
  PidFinder find_updater_;
  UrlCheck url_check_;
};

}  // namespace agent::collectors
