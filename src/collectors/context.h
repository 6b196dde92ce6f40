// What every collector family is built with. Each family is one object (one file)
// that owns its history, if any, provides its collectors to the table through a
// Register function, and declares the refreshes its history needs (metric/collector.h)
// through a Refreshes function; collectors/families.h holds them all.
//
// Threads: the context is copied into each family at construction and only read.
#pragma once

#include <string>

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
  // The running kernel's release (uname), read once where the agent is built; it
  // tells the disk reader which /proc/diskstats row format to expect.
  std::string kernel_release{};
};

}  // namespace agent::collectors
