// Disk figures of this machine: mounts against df, /proc/diskstats against the
// format of the running kernel.
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "collectors/disk_space.h"
#include "core/config.h"
#include "host/diskstats.h"
#include "host/kernel_version.h"
#include "support/manual_clock.h"

namespace agent::collectors {
namespace {

struct DfRow {
  uint64_t used = 0;   // df -B1: Used, or df -i: IUsed
  uint64_t avail = 0;  // df -B1: Available, or df -i: IFree
};

// Mount point -> row, from the POSIX output of `df -P <flag>`; lines whose names hold blanks are skipped.
std::map<std::string, DfRow> RunDf(const std::string& flag) {
  std::map<std::string, DfRow> rows;
  FILE* pipe = ::popen(("LC_ALL=C df -P " + flag + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return rows;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string field; in >> field;) f.push_back(field);
    const auto number = [](const std::string& t) { return !t.empty() && t.find_first_not_of("0123456789") == t.npos; };
    if (f.size() != 6 || !number(f[2]) || !number(f[3])) continue;  // the header, or "-" for unknown figures
    rows[f[5]] = DfRow{std::stoull(f[2]), std::stoull(f[3])};
  }
  return rows;
}

// True when `value` lies between the two df readings taken before and after it, give or take `slack`.
bool Between(double value, uint64_t a, uint64_t b, double slack) {
  return value >= static_cast<double>(std::min(a, b)) - slack && value <= static_cast<double>(std::max(a, b)) + slack;
}

TEST(DiskSpaceRealHostTest, FiguresMatchDf) {
  ConfigStore config_store;
  prometheus::Registry registry;
  MirrorGauges gauges(registry);
  ManualClock clock;
  GlobalConfig config;
  config.collector.file_sys.file_system.white_list = {".*"};
  config_store.Publish(config);
  DiskSpaceCollectors collectors(
      CollectorContext{.config = config_store, .paths = HostPaths::Real(), .gauges = gauges, .clock = clock});

  const auto bytes_before = RunDf("-B1");
  const auto inodes_before = RunDf("-i");
  const CollectResult got = collectors.DfMetrics();
  const auto bytes_after = RunDf("-B1");
  const auto inodes_after = RunDf("-i");
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(bytes_before.empty()) << "df printed nothing";

  // Writes by other programs move the figures between reads: allow 64 MiB and 2000 inodes beyond the two df readings.
  const double byte_slack = 64.0 * 1024 * 1024, inode_slack = 2000;
  int compared = 0;
  for (const auto& s : *got) {
    const std::string mount = s.tags.substr(s.tags.find(",mount=") + 7);
    const bool bytes = s.metric == "sys.host.disk.df.used" || s.metric == "sys.host.disk.df.free";
    const auto& before = bytes ? bytes_before : inodes_before;
    const auto& after = bytes ? bytes_after : inodes_after;
    if (!before.contains(mount) || !after.contains(mount)) continue;
    const DfRow b = before.at(mount), a = after.at(mount);
    const double slack = bytes ? byte_slack : inode_slack;
    if (s.metric == "sys.host.disk.df.used" || s.metric == "sys.host.disk.inodes.used") {
      EXPECT_TRUE(Between(s.value, b.used, a.used, slack)) << s.metric << " " << mount << " " << s.value;
      ++compared;
    } else if (s.metric == "sys.host.disk.df.free" || s.metric == "sys.host.disk.inodes.free") {
      EXPECT_TRUE(Between(s.value, b.avail, a.avail, slack)) << s.metric << " " << mount << " " << s.value;
      ++compared;
    }
  }
  EXPECT_GE(compared, 4) << "no mount of this machine was seen by both df and DfMetrics";
}

// The release captured from this machine matches the format its kernel writes.
TEST(ListDiskStatsRealHostTest, RowsMatchTheRealRelease) {
  const auto rows = host::ListDiskStats(HostPaths::Real(), RealClock(), host::UnameRelease().value_or(""));
  ASSERT_TRUE(rows.ok()) << rows.status();
  std::ifstream in("/proc/diskstats");
  size_t read_devices = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string major, minor, device, reads;
    if (fields >> major >> minor >> device >> reads && reads != "0") ++read_devices;
  }
  EXPECT_EQ(rows->size(), read_devices);
}

}  // namespace
}  // namespace agent::collectors
