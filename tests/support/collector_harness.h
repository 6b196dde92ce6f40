// Everything a collector family needs in a test: a configuration store, its own
// registry with the mirror gauges, and the family itself reading under `paths`.
#pragma once

#include <string>

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "collectors/context.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "core/config.h"
#include "metric/gauges.h"

namespace agent::testing_support {

template <class Collectors>
struct CollectorHarness {
  explicit CollectorHarness(HostPaths paths) : collectors({config, std::move(paths), gauges, RealClock()}) {}
  // The registry in the text exposition format.
  std::string Exposition() const { return prometheus::TextSerializer().Serialize(registry.Collect()); }

  ConfigStore config;
  prometheus::Registry registry;
  MirrorGauges gauges{registry};
  Collectors collectors;
};

}  // namespace agent::testing_support
