#include "collectors/disk_space.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <system_error>

#include "common/file.h"
#include "log/log.h"
#include "metric/catalogue.h"

namespace agent::collectors {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// A sample whose value is NaN or infinite (a file system reporting neither used
// nor available blocks gives 0 / 0) is not sent.
void AppendFinite(std::vector<MetricValue>& out, const catalogue::Metric& metric, const std::string& tags,
                  double value) {
  if (!std::isfinite(value)) return;
  out.push_back(NewMetricValue(metric.name, kGauge, {tags}, value));
}

void SetMountGauges(const MirrorGauges& g, const host::DeviceUsage& u) {
  const std::initializer_list<std::string_view> labels = {u.mount_device, u.mount_point};
  g.disk_df_free.With(labels).Set(static_cast<double>(u.blocks_free));
  g.disk_df_used.With(labels).Set(static_cast<double>(u.blocks_used));
  g.disk_df_free_percent.With(labels).Set(u.blocks_free_percent);
  g.disk_df_used_percent.With(labels).Set(u.blocks_used_percent);
  g.disk_inodes_free.With(labels).Set(static_cast<double>(u.inodes_free));
  g.disk_inodes_used.With(labels).Set(static_cast<double>(u.inodes_used));
  g.disk_inodes_free_percent.With(labels).Set(u.inodes_free_percent);
  g.disk_inodes_used_percent.With(labels).Set(u.inodes_used_percent);
}

}  // namespace

DiskSpaceCollectors::DiskSpaceCollectors(CollectorContext ctx) : ctx_(std::move(ctx)) {}

CollectResult DiskSpaceCollectors::DfMetrics() {
  const auto config = ctx_.config.Get();
  auto mounts = host::ListMountPoint(ctx_.paths, config->collector.file_sys);
  if (!mounts.ok()) {
    log::Error("[funcs][DfMetrics] get disk mount point failed:", mounts.status());
    return std::nullopt;
  }
  std::vector<MetricValue> out;
  for (const auto& m : *mounts) {
    auto usage = host::BuildDeviceUsage(ctx_.paths, m.device, m.mount_point, m.read_only);
    if (!usage.ok()) {
      log::Error("[funcs][DfMetrics] collect disk capacity failed:", usage.status(), m.device, m.mount_point);
      continue;
    }
    AppendUsageSamples(*usage, ctx_.gauges, out);
  }
  return out;
}

void AppendUsageSamples(const host::DeviceUsage& u, const MirrorGauges& gauges, std::vector<MetricValue>& out) {
  if (u.blocks_all == 0) return;  // pseudo file systems without blocks
  const std::string tags = fmt::format("device={},mount={}", TagValue(u.mount_device), TagValue(u.mount_point));
  AppendFinite(out, catalogue::kDiskUsed, tags, static_cast<double>(u.blocks_used));
  AppendFinite(out, catalogue::kDiskFree, tags, static_cast<double>(u.blocks_free));
  AppendFinite(out, catalogue::kDiskUsedPercent, tags, u.blocks_used_percent);
  AppendFinite(out, catalogue::kDiskFreePercent, tags, u.blocks_free_percent);
  AppendFinite(out, catalogue::kDiskFsReadOnly, tags, u.read_only);
  if (u.inodes_all == 0) return;  // no inode figures, and no gauge update either
  AppendFinite(out, catalogue::kDiskInodesUsed, tags, static_cast<double>(u.inodes_used));
  AppendFinite(out, catalogue::kDiskInodesFree, tags, static_cast<double>(u.inodes_free));
  AppendFinite(out, catalogue::kDiskInodesUsedPercent, tags, u.inodes_used_percent);
  AppendFinite(out, catalogue::kDiskInodesFreePercent, tags, u.inodes_free_percent);
  SetMountGauges(gauges, u);
}

// The size is summed here rather than by running `du -b <dir> | awk ...` in a
// shell: no child process, no 3-second limit, and a directory with
// subdirectories is counted whole (du printed one line per subdirectory, which
// did not parse as one number and reported 0).
CollectResult DiskSpaceCollectors::FilledDataMetrics() {
  const std::string dir = ctx_.config.Get()->resend.datadir;
  uint64_t mib = 0;
  if (IsExist(dir)) {
    auto bytes = ApparentTreeSize(dir);
    if (bytes.ok()) {
      mib = *bytes / kMiB;
    } else {
      log::Errorf("[funcs][FilledDataMetrics] measure {} failed: {}", dir, bytes.status());
    }
  }
  return std::vector<MetricValue>{
      NewMetricValue(catalogue::kFilledDataVolume.name, kGauge, {}, static_cast<double>(mib))};
}

void DiskSpaceCollectors::Register(CollectorSet& set) {
  (void)set.Register("DfMetrics", [this] { return DfMetrics(); });
  (void)set.Register("FilledDataMetrics", [this] { return FilledDataMetrics(); });
}

absl::StatusOr<uint64_t> ApparentTreeSize(const std::string& dir) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (ec) return absl::InternalError(ec.message());
  if (fs::is_regular_file(status)) {
    const uintmax_t size = fs::file_size(dir, ec);
    if (ec) return absl::InternalError(ec.message());
    return static_cast<uint64_t>(size);
  }
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return absl::InternalError(ec.message());
  uint64_t total = 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // the listing broke off (entries removed meanwhile): keep what was counted
    std::error_code entry_ec;
    // Symbolic links are neither followed nor counted.
    if (!fs::is_regular_file(it->symlink_status(entry_ec))) continue;
    const uintmax_t size = it->file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  return total;
}

}  // namespace agent::collectors
