// What the scheduler and the history loops run: a collector is a named function
// that returns samples, and the collector table is a list of rows of collectors,
// each with its period; a refresh is a function that keeps the readings a
// collector family computes from fresh, with the period it needs. The collectors
// provide them; the pipeline runs them.
//
// Threads: the types hold functions only; who calls them from which thread is
// said where they are run (pipeline/scheduler.h, pipeline/history.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "metric/metric_value.h"

namespace agent {

// Samples of one run: an absent list means nothing could be collected, an empty
// one that there is nothing to report.
using CollectResult = std::optional<std::vector<MetricValue>>;
using CollectFunc = std::function<CollectResult()>;

struct Collector {
  std::string name;  // e.g. "CpuMetrics"
  CollectFunc run;
};

// Prefix of every collector's display name in the scheduler's log lines.
inline constexpr std::string_view kDisplayPrefix = "agent/funcs.";

// "agent/funcs." + name.
std::string DisplayName(const Collector& collector);

// The display name split at any of `separators`, last non-empty piece ("" if none);
// with no separators, the whole display name.
std::string GetFunctionName(const Collector& collector, std::string_view separators = {});

// One row of the table.
struct CollectorRow {
  std::vector<Collector> collectors;
  int64_t period = 0;  // seconds
};

using CollectorTable = std::vector<CollectorRow>;

// How often a family's readings are refreshed, as the history loops read the
// configuration on every pass.
enum class RefreshPeriod {
  kEverySecond,           // the one-second pass, in the order the families declare
  kNetInterval,           // every interval.net seconds
  kAgentInterval,         // every interval.agent seconds
  kHalfTransferInterval,  // every transfer.interval / 2 seconds, at least 1
};

// One refresh a collector family needs. `run` takes the loop's stop token: a
// refresh that blocks (per-process CPU measurements take a second per process)
// ends early when it is set. Its status is logged by the family; the loops go on.
struct Refresh {
  RefreshPeriod period = RefreshPeriod::kEverySecond;
  std::function<absl::Status(std::stop_token)> run;
};

}  // namespace agent
