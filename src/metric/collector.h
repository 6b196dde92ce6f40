// What the scheduler runs: a collector is a named function that returns samples,
// and the collector table is a list of rows of collectors, each with its period.
// The collectors provide them; the pipeline runs them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace agent
