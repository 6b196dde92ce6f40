// Reader of /proc/loadavg: the 1, 5 and 15 minute load averages.
//
// Stateless; safe to call from any thread.
#pragma once

#include <string_view>

#include "absl/status/statusor.h"
#include "common/host_paths.h"

namespace agent::host {

struct Loadavg {
  double avg_1min = 0;
  double avg_5min = 0;
  double avg_15min = 0;

  bool operator==(const Loadavg&) const = default;
};

// Parses the text of /proc/loadavg: its first three fields as numbers. The first
// field that does not parse fails the whole read, and so do fewer than three fields.
absl::StatusOr<Loadavg> ParseLoadAvg(std::string_view content);

// Reads paths.Proc("loadavg"); the error is the read error or the parse error.
absl::StatusOr<Loadavg> LoadAvg(const HostPaths& paths);

}  // namespace agent::host
