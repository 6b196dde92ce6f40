// Reader of /proc/diskstats: one record per block device that has been read from.
// Which row format is read (14, 18 or 20 fields) follows the kernel release the
// caller gives (host/kernel_version.h).
//
// Threads: the functions keep no state; a caller that reuses its buffer and rows
// calls from one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "common/host_paths.h"

namespace agent::host {

// One row of /proc/diskstats. The counters are the kernel's first eleven, in its
// order; the discard and flush columns of newer kernels are not kept.
struct DiskStats {
  int major = 0;
  int minor = 0;
  std::string device{};
  uint64_t read_requests = 0;
  uint64_t read_merged = 0;
  uint64_t read_sectors = 0;  // 512-byte units whatever the device's sector size
  uint64_t msec_read = 0;
  uint64_t write_requests = 0;
  uint64_t write_merged = 0;
  uint64_t write_sectors = 0;
  uint64_t msec_write = 0;
  uint64_t ios_in_progress = 0;
  uint64_t msec_total = 0;  // time the device was busy
  uint64_t msec_weighted_total = 0;
  Clock::SysTime ts{};  // when the file was read; the same for every row of one read

  bool operator==(const DiskStats&) const = default;
};

// The rows of /proc/diskstats in file order, all stamped with one clock.Now().
// Skipped: rows of fewer than four fields, devices never read (reads completed
// "0"), and rows whose field count is not the format of the kernel of
// `kernel_release` (CheckKernelRelease). Errors: "<path> not exists", the read
// error, or the first number that does not parse (then no rows at all).
absl::StatusOr<std::vector<DiskStats>> ListDiskStats(const HostPaths& paths, Clock& clock,
                                                     std::string_view kernel_release);

// The same for the file `path`, read into `buffer`, with the rows written over
// `rows` (its elements and their device names are reused): once both have held a
// reading of the same devices, a call allocates nothing. On an error `rows` is empty.
absl::Status ListDiskStatsInto(const std::string& path, Clock& clock, std::string_view kernel_release,
                               std::string& buffer, std::vector<DiskStats>& rows);

}  // namespace agent::host
