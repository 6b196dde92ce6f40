// Where finished samples go upstream: the transfer service, its gray twin, and the
// text samples. The agent binds these to its transfer client; the plugin runs and
// the push routes send through them, so neither depends on the client itself.
//
// Threads: the bound functions are called from many threads at once.
#pragma once

#include <functional>
#include <vector>

#include "absl/status/status.h"
#include "metric/metric_value.h"

namespace agent {

struct SampleSenders {
  std::function<absl::Status(const std::vector<MetricValue>&)> update;
  std::function<absl::Status(const std::vector<MetricValue>&)> update_gray;
  std::function<absl::Status(const std::vector<StringMetricValue>&)> string_update;
};

}  // namespace agent
