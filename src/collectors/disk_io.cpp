/*
 * Keeps the two newest /proc/diskstats rows of each device and derives per-second rates, wait time
 * and utilisation from them. UpdateDiskStats, scheduled every second through Refreshes, reads into
 * its own buffers and then shifts rows into stats_ under the exclusive lock. IOStatsMetrics
 * filters the devices by the configured lists and passes those left to AppendDevice, which applies
 * the accessor functions to the pair through Delta. A device yields samples only after a later
 * read has given it a previous row.
 */
#include "collectors/disk_io.h"

#include <chrono>
#include <mutex>

#include "host/regexp_list.h"
#include "log/log.h"
#include "metric/catalogue.h"

namespace agent::collectors {

namespace {

// /proc/diskstats counts sectors of 512 bytes whatever the device's sector size.
constexpr uint64_t kSectorBytes = 512;

int64_t UnixSecond(Clock::SysTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

void Append(std::vector<MetricValue>& out, const catalogue::Metric& metric, const std::string& tags, double value) {
  out.push_back(NewMetricValue(metric.name, kGauge, {tags}, value));
}

// A device with one row gives 0 for every accessor, including the elapsed time, which is what
// makes AppendDevice leave it out.
uint64_t Delta(const DiskStatsPair& pair, IOAccessor accessor) {
  return pair.previous ? accessor(pair.newest, *pair.previous) : 0;
}

}  // namespace

uint64_t IOReadSectors(const host::DiskStats& n, const host::DiskStats& p) { return n.read_sectors - p.read_sectors; }
uint64_t IOWriteSectors(const host::DiskStats& n, const host::DiskStats& p) {
  return n.write_sectors - p.write_sectors;
}
uint64_t IOReadRequests(const host::DiskStats& n, const host::DiskStats& p) {
  return n.read_requests - p.read_requests;
}
uint64_t IOWriteRequests(const host::DiskStats& n, const host::DiskStats& p) {
  return n.write_requests - p.write_requests;
}
uint64_t IOReadMerged(const host::DiskStats& n, const host::DiskStats& p) { return n.read_merged - p.read_merged; }
uint64_t IOWriteMerged(const host::DiskStats& n, const host::DiskStats& p) { return n.write_merged - p.write_merged; }
uint64_t IOMsecTotal(const host::DiskStats& n, const host::DiskStats& p) { return n.msec_total - p.msec_total; }

uint64_t IOAwait(const host::DiskStats& n, const host::DiskStats& p) {
  const uint64_t requests = IOReadRequests(n, p) + IOWriteRequests(n, p);
  // Guards the integer division below. With 10 reads taking 120 ms and 5 writes taking 30 ms the
  // result is 150 / 15 = 10.
  if (requests == 0) return 0;
  return ((n.msec_read - p.msec_read) + (n.msec_write - p.msec_write)) / requests;
}

uint64_t IOElapsedMs(const host::DiskStats& n, const host::DiskStats& p) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(n.ts - p.ts).count());
}

// The path is taken from ctx_, since the parameter has been moved from; ctx_ must stay declared
// before diskstats_path_.
DiskIoCollectors::DiskIoCollectors(CollectorContext ctx)
    : ctx_(std::move(ctx)), diskstats_path_(ctx_.paths.Proc("diskstats")) {}

absl::Status DiskIoCollectors::UpdateDiskStats() {
  std::lock_guard update(update_mu_);
  if (absl::Status listed =
          host::ListDiskStatsInto(diskstats_path_, ctx_.clock, ctx_.kernel_release, read_buffer_, rows_);
      !listed.ok()) {
    log::Error("[func][UpdateDiskStats] collect disk stats failed:", listed);
    return listed;
  }
  std::unique_lock lock(mu_);
  // Decided before the loop, which can itself enlarge stats_. If one of three devices is replaced
  // by another, the counts match at 3, the newcomer makes stats_ 4, and the next read sees 3
  // against 4 and rebuilds.
  const bool rebuild = rows_.size() != stats_.size();
  DiskStatsMap rebuilt;
  // Rows are copied, not moved, so that rows_ keeps its device names' storage.
  for (const host::DiskStats& row : rows_) {
    auto it = stats_.find(row.device);
    if (it == stats_.end()) {
      it = stats_.emplace(row.device, DiskStatsPair{.newest = row, .previous = std::nullopt}).first;
    } else if (UnixSecond(row.ts) != UnixSecond(it->second.newest.ts)) {
      // Reads at 10.2 s and 10.9 s fall in the same second and leave the pair alone; one at 11.3 s
      // shifts it. The old newest row has to move out before the fresh one overwrites it.
      it->second.previous = std::move(it->second.newest);
      it->second.newest = row;
    }
    // Copied after the shift, so a device that stays keeps its previous row through the rebuild.
    if (rebuild) rebuilt.insert(*it);
  }
  if (rebuild) stats_ = std::move(rebuilt);
  return absl::OkStatus();
}

DiskStatsMap DiskIoCollectors::GetDiskStats() const {
  std::shared_lock lock(mu_);
  return stats_;
}

uint64_t DiskIoCollectors::IODelta(std::string_view device, IOAccessor accessor) const {
  std::shared_lock lock(mu_);
  auto it = stats_.find(device);
  return it == stats_.end() ? 0 : Delta(it->second, accessor);
}

CollectResult DiskIoCollectors::IOStatsMetrics() {
  const auto config = ctx_.config.Get();
  const BlackWhiteList& lists = config->collector.disk_stats.device_name;
  std::vector<MetricValue> out;
  std::shared_lock lock(mu_);
  for (const auto& [device, pair] : stats_) {
    if (!host::CheckRegexpList(device, lists.white_list, host::ListMode::kWhite)) continue;
    if (!host::CheckRegexpList(device, lists.black_list, host::ListMode::kBlack)) continue;
    AppendDevice(device, pair, out);
  }
  return out;
}

// Rates are per whole second of the window: every division by the window's
// seconds is an integer division of the raw differences. All values are finite.
void DiskIoCollectors::AppendDevice(const std::string& device, const DiskStatsPair& pair,
                                    std::vector<MetricValue>& out) const {
  const uint64_t elapsed_ms = Delta(pair, IOElapsedMs);
  // Whole seconds, rounded down: 1999 ms counts as 1.
  const uint64_t s = elapsed_ms / 1000;
  if (s == 0) return;  // read once only, or the two reads less than a second apart
  const uint64_t read_requests = Delta(pair, IOReadRequests);
  const uint64_t write_requests = Delta(pair, IOWriteRequests);
  const uint64_t msec_total = Delta(pair, IOMsecTotal);
  // Dividing before multiplying keeps the byte rate a multiple of 512: 5 sectors over 2 s give 2 *
  // 512 = 1024.
  const auto read_bytes = static_cast<double>(Delta(pair, IOReadSectors) / s * kSectorBytes);
  const auto write_bytes = static_cast<double>(Delta(pair, IOWriteSectors) / s * kSectorBytes);
  // Busy time above the elapsed time is capped at 100; otherwise 250 ms busy in 1000 ms gives 25.
  // The divisor is at least 1000 here, because shorter windows have already returned.
  const double util =
      elapsed_ms < msec_total ? 100 : static_cast<double>(msec_total) / static_cast<double>(elapsed_ms) * 100;

  const std::string tags = "device=" + TagValue(device);
  Append(out, catalogue::kDiskIoRead, tags, read_bytes);
  Append(out, catalogue::kDiskIoWrite, tags, write_bytes);
  Append(out, catalogue::kDiskIoReadReq, tags, static_cast<double>(read_requests / s));
  Append(out, catalogue::kDiskIoWriteReq, tags, static_cast<double>(write_requests / s));
  Append(out, catalogue::kDiskIoWait, tags, static_cast<double>(Delta(pair, IOAwait) / s));
  Append(out, catalogue::kDiskIoRrqm, tags, static_cast<double>(Delta(pair, IOReadMerged) / s));
  Append(out, catalogue::kDiskIoWrqm, tags, static_cast<double>(Delta(pair, IOWriteMerged) / s));

  const MirrorGauges& g = ctx_.gauges;
  g.disk_io_read_requests.With({device}).Set(static_cast<double>(read_requests));
  g.disk_io_write_requests.With({device}).Set(static_cast<double>(write_requests));
  g.disk_io_util.With({device}).Set(util);
  g.disk_io_read_bytes.With({device}).Set(read_bytes);
  g.disk_io_write_bytes.With({device}).Set(write_bytes);
  Append(out, catalogue::kDiskIoUtil, tags, util);
}

// The status can be dropped: the one error Register returns is for a name in no row, and this name
// is in Rows().
void DiskIoCollectors::Register(CollectorSet& set) {
  (void)set.Register("IOStatsMetrics", [this] { return IOStatsMetrics(); });
}

std::vector<Refresh> DiskIoCollectors::Refreshes() {
  return {{RefreshPeriod::kEverySecond, [this](std::stop_token) { return UpdateDiskStats(); }}};
}

}  // namespace agent::collectors
