// What every collector family is built with. Each family is one object (one file)
// that owns its history, if any, provides its collectors to the table through a
// Register function, and exposes its history update for the history loops.
#pragma once

#include "common/clock.h"
#include "common/host_paths.h"
#include "core/config.h"
#include "metric/gauges.h"

namespace agent::collectors {

struct CollectorContext {
  ConfigStore& config;
  HostPaths paths;       // every host file is read under these roots
  MirrorGauges& gauges;  // the mirror gauges of /api/metrics
  Clock& clock;
};

}  // namespace agent::collectors
