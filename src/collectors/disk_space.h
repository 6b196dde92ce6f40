// Disk space collectors: space and inode usage of the selected mounts
// (DfMetrics) and the size of the resend store's data directory (FilledDataMetrics).
//
// Neither keeps state; both may run on any scheduler thread.
#pragma once

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "collectors/collector_table.h"
#include "collectors/context.h"
#include "host/mounts.h"

namespace agent::collectors {

class DiskSpaceCollectors {
 public:
  explicit DiskSpaceCollectors(CollectorContext ctx);

  // Five space samples per mount with blocks, four inode samples more (and the
  // mirror gauges) when the file system has inodes. Absent when the mount table
  // cannot be read.
  CollectResult DfMetrics();
  // "sys.host.filled.data.volume": whole MiB under resend.datadir, 0 when it is missing.
  CollectResult FilledDataMetrics();

  // Provides "DfMetrics" and "FilledDataMetrics"; this object must outlive `set`.
  void Register(CollectorSet& set);

 private:
  CollectorContext ctx_;
};

// The samples of one mount, appended to `out` in the order used/free/percentages/ro,
// then the inode samples and the mirror gauges when the file system has inodes.
// Nothing for a file system without blocks; a value that is not a finite number
// is left out.
void AppendUsageSamples(const host::DeviceUsage& usage, const MirrorGauges& gauges, std::vector<MetricValue>& out);

// The apparent size in bytes of the regular files under `dir` (the file itself
// when `dir` is a file). Entries that cannot be read are left out; an error only
// when `dir` itself cannot be listed.
absl::StatusOr<uint64_t> ApparentTreeSize(const std::string& dir);

}  // namespace agent::collectors
