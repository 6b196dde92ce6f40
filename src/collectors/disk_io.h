// Disk I/O: a per-device history of the two newest /proc/diskstats rows, and the
// collector that turns it into rates, latency and utilisation (IOStatsMetrics).
//
// Threads: UpdateDiskStats is called by the one-second history loop only (the one
// writer); IOStatsMetrics and GetDiskStats read from any thread under the shared lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "collectors/collector_table.h"
#include "collectors/context.h"
#include "host/diskstats.h"

namespace agent::collectors {

// The two newest rows of one device.
struct DiskStatsPair {
  host::DiskStats newest;
  std::optional<host::DiskStats> previous;  // empty until the device was read twice

  bool operator==(const DiskStatsPair&) const = default;
};

// Device name -> its two newest rows.
using DiskStatsMap = std::map<std::string, DiskStatsPair, std::less<>>;

// newest − previous of one counter, as an unsigned 64-bit difference (a counter
// that went backwards wraps; no guard).
using IOAccessor = uint64_t (*)(const host::DiskStats& newest, const host::DiskStats& previous);
uint64_t IOReadSectors(const host::DiskStats& newest, const host::DiskStats& previous);
uint64_t IOWriteSectors(const host::DiskStats& newest, const host::DiskStats& previous);
uint64_t IOReadRequests(const host::DiskStats& newest, const host::DiskStats& previous);
uint64_t IOWriteRequests(const host::DiskStats& newest, const host::DiskStats& previous);
uint64_t IOReadMerged(const host::DiskStats& newest, const host::DiskStats& previous);
uint64_t IOWriteMerged(const host::DiskStats& newest, const host::DiskStats& previous);
uint64_t IOMsecTotal(const host::DiskStats& newest, const host::DiskStats& previous);
// Milliseconds per completed request over the window (integer division); 0 when none completed.
uint64_t IOAwait(const host::DiskStats& newest, const host::DiskStats& previous);
// Whole milliseconds between the two reads.
uint64_t IOElapsedMs(const host::DiskStats& newest, const host::DiskStats& previous);

class DiskIoCollectors {
 public:
  explicit DiskIoCollectors(CollectorContext ctx);

  // Reads /proc/diskstats and shifts each device's rows; a row read in the same
  // whole second as the device's newest one is a repeat and shifts nothing. When
  // the number of rows differs from the number of known devices, the device set
  // is rebuilt from this read (devices no longer listed leave). A failed read is
  // logged and returned, and the history stays as it was.
  absl::Status UpdateDiskStats();

  // A copy of the history (for the statistics route).
  DiskStatsMap GetDiskStats() const;

  // `accessor` applied to the device's two rows; 0 when the device is unknown or
  // has been read once only.
  uint64_t IODelta(std::string_view device, IOAccessor accessor) const;

  // Eight samples per device selected by collector.diskstats.deviceName (white
  // then black list) that has two rows at least a second apart, plus its mirror
  // gauges. Empty until the history holds such pairs.
  CollectResult IOStatsMetrics();

  // Provides "IOStatsMetrics"; this object must outlive `set`.
  void Register(CollectorSet& set);
  // UpdateDiskStats every second (after the CPU's).
  std::vector<Refresh> Refreshes();

 private:
  // Called with mu_ held for reading.
  void AppendDevice(const std::string& device, const DiskStatsPair& pair, std::vector<MetricValue>& out) const;

  CollectorContext ctx_;
  const std::string diskstats_path_;
  // The writer's own buffers, reused by every UpdateDiskStats.
  std::mutex update_mu_;
  std::string read_buffer_;            // guarded by update_mu_
  std::vector<host::DiskStats> rows_;  // guarded by update_mu_
  mutable std::shared_mutex mu_;       // guards stats_; written by UpdateDiskStats only
  DiskStatsMap stats_;
};

}  // namespace agent::collectors
