// A sample as the log lines show it.
#pragma once

#include <string>

#include "metric/metric_value.h"

namespace agent {

// The protobuf text form, e.g. `Metric:"sys.host.cpu.usage" Value:12.3`; fields
// holding their zero value are left out.
std::string ProtoText(const MetricValue& sample);

// Every field in order, blank-separated inside "&{...}", e.g.
// `&{sys.host.cpu.usage 10.0.0.1 cpu=cpu0 12.3 1700000000 gauge 60}`.
std::string BraceText(const MetricValue& sample);

}  // namespace agent
