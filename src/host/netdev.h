// Reader of /proc/net/dev: the traffic counters of each network interface, with
// the link speed from /sys/class/net/<iface>/speed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "common/host_paths.h"

namespace agent::host {

// One row of /proc/net/dev.
struct NetIf {
  std::string iface;
  // The sixteen counters in the kernel's column order.
  int64_t in_bytes = 0;
  int64_t in_packages = 0;
  int64_t in_errors = 0;
  int64_t in_dropped = 0;
  int64_t in_fifo_errs = 0;
  int64_t in_frame_errs = 0;
  int64_t in_compressed = 0;
  int64_t in_multicast = 0;
  int64_t out_bytes = 0;
  int64_t out_packages = 0;
  int64_t out_errors = 0;
  int64_t out_dropped = 0;
  int64_t out_fifo_errs = 0;
  int64_t out_collisions = 0;
  int64_t out_carrier_errs = 0;
  int64_t out_compressed = 0;
  // In + out of the same kind.
  int64_t total_bytes = 0;
  int64_t total_packages = 0;
  int64_t total_errors = 0;
  int64_t total_dropped = 0;
  // Link speed in bits per second; 0 when the speed file is missing, unreadable,
  // not a number or below 1 (a down link reports -1).
  int64_t speed_bits = 0;
  Clock::SysTime ts{};  // taken after the speed was read

  bool operator==(const NetIf&) const = default;
};

// The link speed in bits per second from the text of a speed file (megabits per
// second); 0 for anything but a positive number.
int64_t ParseLinkSpeed(std::string_view text);

// Reads paths.Proc("net/dev") and lists its interfaces in file order. With
// `prefixes` not empty, only interfaces whose name begins with one of them are
// listed. Rows that have not exactly sixteen counters, and rows whose received
// and transmitted packet counts are both "0", are left out; a counter that is not
// a number gives 0. The error is the file read's ("open <path>: <reason>").
absl::StatusOr<std::vector<NetIf>> NetIfs(const HostPaths& paths, Clock& clock,
                                          const std::vector<std::string>& prefixes);

}  // namespace agent::host
