// Self-statistics: the JSON snapshot of "/api/stats" and the Prometheus text of
// "/api/metrics" (the registry plus the conventional process_* metrics).
//
// Threads: each call builds its own snapshot from atomics and copies taken through
// the owners' accessors; concurrent calls are serialised by one lock so that the
// snapshots are written one at a time.
#pragma once

#include <string>

#include "http/api_context.h"

namespace agent::http {

// The suffix every statistics entry name carries.
inline constexpr const char* kStatSuffix = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// The eight groups, entries in ascending order, as JSON text.
std::string StatsSnapshotJson(const ApiContext& ctx);

// The registry in the text exposition format, followed by the process_* metrics
// that can be read.
std::string MetricsText(const ApiContext& ctx);

}  // namespace agent::http
