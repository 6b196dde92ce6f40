/*
 * Checks the samples and gauges for mounted file systems, and the size of the directory that holds
 * data to be resent. AppendUsageSamples is first fed hand-made usage records, which fixes rounding
 * and the handling of missing numbers. DfMetrics then runs on a temporary root with its own mount
 * table, and FilledDataMetrics on temporary trees of sparse files. Each test gets its collectors
 * from the fixture, which publishes the given config before building them, so that paths and lists
 * are in place when a collector runs.
 */
#include "collectors/disk_space.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/metric_record.h"
#include "support/temp_tree.h"

namespace agent::collectors {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

class TempDir : public testing_support::TempTree {
 public:
  const std::string& path() const { return root(); }
  // A sparse file: its apparent size without writing the bytes.
  void Sized(const std::string& relative, uintmax_t bytes) const {
    Write(relative, "");
    fs::resize_file(*this / relative, bytes);
  }
};

class DiskSpaceTest : public testing::Test {
 protected:
  DiskSpaceTest() : gauges_(registry_) {}

  // Every call publishes to the fixture's single store, so a later call in the same test replaces
  // the config of an earlier one.
  DiskSpaceCollectors Collectors(const std::string& root, const GlobalConfig& config) {
    config_.Publish(config);
    return DiskSpaceCollectors(
        CollectorContext{.config = config_, .paths = HostPaths::UnderRoot(root), .gauges = gauges_, .clock = clock_});
  }
  // Asks whether the labelled gauge exists at all, which tells a mount that was skipped from one
  // whose value is 0.
  bool HasDfGauge(const std::string& device, const std::string& mount) const {
    return gauges_.disk_df_free.family().Has({{"device", device}, {"mount", mount}});
  }
  double Gauge(const GaugeFamily& family, const std::string& device, const std::string& mount) const {
    return family.With({device, mount}).Value();
  }

  prometheus::Registry registry_;
  MirrorGauges gauges_;
  ConfigStore config_;
  ManualClock clock_;
};

std::vector<std::string> Names(const std::vector<MetricValue>& samples) {
  std::vector<std::string> names;
  for (const auto& s : samples) names.push_back(s.metric);
  return names;
}

// The block percentages are taken from used plus free, 2867200 / (2867200 + 1024000) = 73.68%, and
// not from blocks_all, which would give 70%. The long fractions let a test tell rounded samples
// from unrounded gauges.
host::DeviceUsage Usage() {
  return {.mount_device = "/dev/sda1",
          .mount_point = "/data",
          .blocks_all = 4096000,
          .blocks_used = 2867200,
          .blocks_free = 1024000,
          .blocks_used_percent = 73.68421052631579,
          .blocks_free_percent = 26.31578947368421,
          .inodes_all = 200,
          .inodes_used = 50,
          .inodes_free = 150,
          .inodes_used_percent = 25,
          .inodes_free_percent = 75,
          .read_only = 1};
}

// Samples round percentages to one decimal, 73.684... to 73.7, while the gauges keep the full
// value. The read-only flag is the one sample without a gauge check, hence nine and eight.
TEST_F(DiskSpaceTest, NineSamplesAndEightGaugesPerMount) {
  std::vector<MetricValue> out;
  AppendUsageSamples(Usage(), gauges_, out);
  const std::string tags = "device=/dev/sda1,mount=/data";
  auto sample = [&](const char* name, double value) {
    return MetricValue{.metric = name, .tags = tags, .value = value, .metric_type = "gauge"};
  };
  EXPECT_THAT(out,
              ElementsAre(sample("sys.host.disk.df.used", 2867200), sample("sys.host.disk.df.free", 1024000),
                          sample("sys.host.disk.df.used.percent", 73.7), sample("sys.host.disk.df.free.percent", 26.3),
                          sample("sys.host.disk.fs.ro", 1), sample("sys.host.disk.inodes.used", 50),
                          sample("sys.host.disk.inodes.free", 150), sample("sys.host.disk.inodes.used.percent", 25),
                          sample("sys.host.disk.inodes.free.percent", 75)));
  for (const MetricValue& s : out) EXPECT_TRUE(testing_support::Recorded(s));
  EXPECT_EQ(Gauge(gauges_.disk_df_free, "/dev/sda1", "/data"), 1024000);
  EXPECT_EQ(Gauge(gauges_.disk_df_used, "/dev/sda1", "/data"), 2867200);
  EXPECT_DOUBLE_EQ(Gauge(gauges_.disk_df_used_percent, "/dev/sda1", "/data"), 73.68421052631579);
  EXPECT_DOUBLE_EQ(Gauge(gauges_.disk_df_free_percent, "/dev/sda1", "/data"), 26.31578947368421);
  EXPECT_EQ(Gauge(gauges_.disk_inodes_free, "/dev/sda1", "/data"), 150);
  EXPECT_EQ(Gauge(gauges_.disk_inodes_used, "/dev/sda1", "/data"), 50);
  EXPECT_EQ(Gauge(gauges_.disk_inodes_free_percent, "/dev/sda1", "/data"), 75);
  EXPECT_EQ(Gauge(gauges_.disk_inodes_used_percent, "/dev/sda1", "/data"), 25);
}

struct PartialCase {
  const char* name;
  host::DeviceUsage usage;
  std::vector<std::string> want;
  bool gauges;
};

// The three gaps are treated differently. Without blocks the mount is skipped entirely, without
// inodes its space samples are kept but no gauge is set, and a percentage that is NaN drops only
// its own sample while the gauges are still set.
TEST_F(DiskSpaceTest, MountsWithoutBlocksInodesOrANumber) {
  host::DeviceUsage no_blocks = Usage();
  no_blocks.blocks_all = 0;
  host::DeviceUsage no_inodes = Usage();
  no_inodes.inodes_all = 0;
  // Used and free both at zero would make the percentage zero divided by zero, hence NaN for both.
  host::DeviceUsage not_a_number = Usage();  // nothing used and nothing available
  not_a_number.blocks_used_percent = not_a_number.blocks_free_percent = std::nan("");
  const std::vector<std::string> space = {"sys.host.disk.df.used", "sys.host.disk.df.free",
                                          "sys.host.disk.df.used.percent", "sys.host.disk.df.free.percent",
                                          "sys.host.disk.fs.ro"};
  const std::vector<std::string> inodes = {"sys.host.disk.inodes.used", "sys.host.disk.inodes.free",
                                           "sys.host.disk.inodes.used.percent", "sys.host.disk.inodes.free.percent"};
  const PartialCase cases[] = {
      {"no blocks: nothing", no_blocks, {}, false},
      {"no inodes: space only, no gauges", no_inodes, space, false},
      {"percentages not a number: left out",
       not_a_number,
       {"sys.host.disk.df.used", "sys.host.disk.df.free", "sys.host.disk.fs.ro", inodes[0], inodes[1], inodes[2],
        inodes[3]},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case, since all cases use the same device and mount and a gauge left
    // from one would hide its absence in another.
    prometheus::Registry registry;
    MirrorGauges gauges(registry);
    std::vector<MetricValue> out;
    AppendUsageSamples(c.usage, gauges, out);
    EXPECT_THAT(Names(out), testing::ElementsAreArray(c.want));
    EXPECT_EQ(gauges.disk_df_free.family().Has({{"device", "/dev/sda1"}, {"mount", "/data"}}), c.gauges);
  }
}

// A root whose mount table lists a real directory, a missing one and a pseudo file
// system (a link to /proc, which reports no blocks).
TEST_F(DiskSpaceTest, DfMetricsReportsWhatItCanAndLogsTheRest) {
  TempDir root;
  root.Write("/proc/mounts",
             "/dev/sda1 /data ext4 rw,relatime 0 0\n"
             "/dev/sdb1 /missing ext4 ro,relatime 0 0\n"
             "proc /pseudo proc rw,nosuid 0 0\n"
             "/dev/sda1 /data/nested ext4 rw,relatime 0 0\n");
  fs::create_directories(root.path() + "/data");
  fs::create_directory_symlink("/proc", root.path() + "/pseudo");
  GlobalConfig config;
  // The white list is a pattern on the file system type, so ".*" lets ext4 and proc through and
  // leaves the later checks to decide.
  config.collector.file_sys.file_system.white_list = {".*"};
  testing_support::LogCapture log;

  const CollectResult got = Collectors(root.path(), config).DfMetrics();

  ASSERT_TRUE(got.has_value());
  // Nine samples are one mount's worth.
  ASSERT_EQ(got->size(), 9u);
  for (const auto& s : *got) {
    // Tags name the mount as the table lists it, without the temporary root it is looked up under.
    EXPECT_EQ(s.tags, "device=/dev/sda1,mount=/data");
    EXPECT_TRUE(testing_support::Recorded(s));
  }
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][funcs][DfMetrics] collect disk capacity failed: no such file or "
                                    "directory /dev/sdb1 /missing\n"));
  EXPECT_TRUE(HasDfGauge("/dev/sda1", "/data"));
  EXPECT_FALSE(HasDfGauge("proc", "/pseudo"));
}

TEST_F(DiskSpaceTest, DfMetricsWithoutAMountTableReportsNothing) {
  TempDir root;
  GlobalConfig config;
  config.collector.file_sys.file_system.white_list = {".*"};
  testing_support::LogCapture log;
  // With no mount table the collector returns std::nullopt and not an empty list, so the failure
  // can be told from a host with nothing to report.
  EXPECT_EQ(Collectors(root.path(), config).DfMetrics(), std::nullopt);
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][funcs][DfMetrics] get disk mount point failed: open " + root.path() +
                                    "/proc/mounts: no such file or directory\n"));
}

// ---- FilledDataMetrics ----

struct FilledCase {
  const char* name;
  std::vector<std::pair<std::string, uintmax_t>> files;  // relative path -> apparent size
  double want_mib;
};

// File sizes are added up in bytes over the whole tree and only the sum is cut to whole MiB: 3 + 1
// + 1.5 = 5.5 gives 5, and 1048575 bytes, one short of a MiB, give 0. Apparent sizes count, so the
// sparse files weigh their full length.
TEST_F(DiskSpaceTest, FilledDataIsTheWholeTreeInWholeMebibytes) {
  const FilledCase cases[] = {
      {"one level of 10 MiB", {{"/1700000000", 5 * 1048576}, {"/1700000060", 5 * 1048576}}, 10},
      {"subdirectories count too",
       {{"/a", 3 * 1048576}, {"/sub/b", 1048576}, {"/sub/deeper/c", 1572864}},
       5},  // 5.5 MiB rounded down
      {"just under one MiB", {{"/a", 1048575}}, 0},
      {"empty directory", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [path, size] : c.files) dir.Sized(path, size);
    GlobalConfig config;
    // The resend directory is given as a full path, which is why the collector's root is simply
    // "/".
    config.resend.datadir = dir.path();
    const CollectResult got = Collectors("/", config).FilledDataMetrics();
    EXPECT_THAT(got, testing::Optional(ElementsAre(MetricValue{
                         .metric = "sys.host.filled.data.volume", .value = c.want_mib, .metric_type = "gauge"})));
  }
}

// A directory that was never created means no stored data: the sample is still sent, with value 0,
// instead of the collector failing.
TEST_F(DiskSpaceTest, FilledDataOfAMissingDirectoryIsZero) {
  TempDir dir;
  GlobalConfig config;
  config.resend.datadir = dir.path() + "/not_created";
  const CollectResult got = Collectors("/", config).FilledDataMetrics();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().value, 0);
}

TEST_F(DiskSpaceTest, FilledDataDoesNotFollowLinks) {
  TempDir outside, dir;
  outside.Sized("/big", 50 * 1048576);
  dir.Sized("/own", 2 * 1048576);
  // One link points to a file and one to a directory, as a tree walk can follow either. Following
  // them would add the 50 MiB kept outside the tree.
  fs::create_symlink(outside.path() + "/big", dir.path() + "/link_to_file");
  fs::create_directory_symlink(outside.path(), dir.path() + "/link_to_dir");
  auto bytes = ApparentTreeSize(dir.path());
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  // Compared in bytes, so even the length of the links themselves would show up; only the 2 MiB of
  // the real file may count.
  EXPECT_EQ(*bytes, 2u * 1048576);
}

// These names must match the table's entries exactly, since the set refuses any other name.
TEST_F(DiskSpaceTest, RegistersBothCollectors) {
  DiskSpaceCollectors collectors = Collectors("/", GlobalConfig{});
  CollectorSet set;
  collectors.Register(set);
  EXPECT_TRUE(set.Contains("DfMetrics"));
  EXPECT_TRUE(set.Contains("FilledDataMetrics"));
}

}  // namespace
}  // namespace agent::collectors
