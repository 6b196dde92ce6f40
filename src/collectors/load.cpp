/*
 * Reads the host's load averages and turns them into gauge samples, setting a local gauge to the
 * same value as each sample. Register hands the collector set a callback into this object, and
 * each run reads the averages afresh, so no figure carries over between runs.
 */
#include "collectors/load.h"

#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "host/loadavg.h"
#include "log/log.h"
#include "metric/catalogue.h"
#include "metric/metric_value.h"

namespace agent::collectors {

namespace {

// Ties one figure to both of its destinations. The gauge is held by reference and the name as a
// view, so a row must not outlive the context's gauges or the catalogue.
struct Average {
  const GaugeFamily& gauge;
  std::string_view metric;
  double value;
};

}  // namespace

LoadCollectors::LoadCollectors(CollectorContext context) : context_(std::move(context)) {}

CollectResult LoadCollectors::LoadAvgMetrics() {
  absl::StatusOr<host::Loadavg> load = host::LoadAvg(context_.paths);
  if (!load.ok()) {
    log::Error("[funcs][LoadAvgMetrics] get loadavg failed:", load.status());
    return std::nullopt;
  }
  const std::vector<Average> averages{
      {context_.gauges.loadavg1min, catalogue::kLoadAvg1Min.name, load->avg_1min},
      {context_.gauges.loadavg5min, catalogue::kLoadAvg5Min.name, load->avg_5min},
      {context_.gauges.loadavg15min, catalogue::kLoadAvg15Min.name, load->avg_15min},
  };
  std::vector<MetricValue> samples;
  for (const Average& average : averages) {
    // The file's text is parsed as a number, so "nan" or "inf" would pass the
    // reader; such a figure is neither mirrored nor sent.
    if (!std::isfinite(average.value)) continue;
    average.gauge.With({}).Set(average.value);
    samples.push_back(NewMetricValue(average.metric, kGauge, {}, average.value));
  }
  return samples;
}

void LoadCollectors::Register(CollectorSet& set) {
  // The callback captures this, so the object must stay in place for as long as the set may run
  // it.
  if (absl::Status status = set.Register("LoadAvgMetrics", [this] { return LoadAvgMetrics(); }); !status.ok()) {
    log::Error("[funcs][LoadAvgMetrics] register failed:", status);
  }
}

}  // namespace agent::collectors
