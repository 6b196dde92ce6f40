/*
 * Checks how disk rates are derived from successive diskstats files. Row formats counters as a
 * kernel line, Read writes the lines under a temporary root and updates the collector's history,
 * and Collect turns each device's newest and previous rows into samples and gauges. Time comes
 * from a manual clock that tests advance between reads, because a window shorter than a second
 * gives no rates and a second read within the same whole second is ignored. The device selection
 * is published through the config store.
 */
#include "collectors/disk_io.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_tree.h"

namespace agent::collectors {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// The counters a test sets; the others stay 0. Reads completed must not be 0, or
// the kernel's row is not listed.
struct Counters {
  uint64_t read_requests = 1;
  uint64_t read_merged = 0;
  uint64_t read_sectors = 0;
  uint64_t msec_read = 0;
  uint64_t write_requests = 0;
  uint64_t write_merged = 0;
  uint64_t write_sectors = 0;
  uint64_t msec_write = 0;
  uint64_t msec_total = 0;
};

// A 20-field row, as kernels from 5.5 on write it.
std::string Row(const std::string& device, const Counters& c) {
  return fmt::format(" 8 0 {} {} {} {} {} {} {} {} {} 0 {} 0 0 0 0 0 0 0\n", device, c.read_requests, c.read_merged,
                     c.read_sectors, c.msec_read, c.write_requests, c.write_merged, c.write_sectors, c.msec_write,
                     c.msec_total);
}

class DiskIoTest : public testing::Test {
 protected:
  DiskIoTest()
      : gauges_(registry_),
        collectors_(CollectorContext{.config = config_,
                                     .paths = HostPaths::UnderRoot(Root()),
                                     .gauges = gauges_,
                                     .clock = clock_,
                                     .kernel_release = "5.10.0-28-amd64"}) {
    // Published after collectors_ is built, so the collector must look the selection up in the
    // store later. The pattern "." matches any device name; without it nothing would be selected.
    Select({"."}, {});
  }
  // Creates /proc while the members are still being initialised, so the directory is there before
  // the collector is built and before Read writes into it.
  const std::string& Root() {
    fs::create_directories(tree_.root() + "/proc");
    return tree_.root();
  }
  // Starts from a fresh config each time, so both lists are replaced and nothing is kept from an
  // earlier call.
  void Select(std::vector<std::string> white, std::vector<std::string> black) {
    GlobalConfig config;
    config.collector.disk_stats.device_name = {.white_list = std::move(white), .black_list = std::move(black)};
    config_.Publish(config);
  }
  // Writes the diskstats file and runs one history update at the current manual time.
  void Read(const std::string& rows) {
    std::ofstream(root_ + "/proc/diskstats") << rows;
    ASSERT_TRUE(collectors_.UpdateDiskStats().ok());
  }
  std::vector<MetricValue> Collect() {
    const CollectResult got = collectors_.IOStatsMetrics();
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::vector<MetricValue>{});
  }

  testing_support::TempTree tree_;
  std::string root_ = tree_.root();
  prometheus::Registry registry_;
  MirrorGauges gauges_;
  ConfigStore config_;
  // collectors_ is built from the members above it and has to stay last.
  ManualClock clock_;  // starts on a whole second
  DiskIoCollectors collectors_;
};

MetricValue Sample(const char* metric, const std::string& device, double value) {
  return MetricValue{.metric = metric, .tags = "device=" + device, .value = value, .metric_type = "gauge"};
}

struct RateCase {
  const char* name;
  Counters previous;
  Counters newest;
  int64_t elapsed_ms;
  // read bytes, write bytes, read req, write req, await, rrqm, wrqm, util
  std::array<double, 8> want;
};

// Counts are divided by whole seconds, with fractions dropped: 2600 ms counts as 2 s, so 51 writes
// give 25 and 9 merged reads give 4. Sectors are divided before being turned into bytes, so 1001
// sectors give 500 * 512. Util uses the exact milliseconds instead, 2000 / 2600, and is capped at
// 100, which 1200 busy ms in a 1000 ms window would exceed. Await stays 0 when no request
// completed, where a plain division would be by zero.
TEST_F(DiskIoTest, RatesOverTheLastWindow) {
  const RateCase cases[] = {
      {"2048 sectors read in 1004 ms",
       {.read_requests = 10},
       {.read_requests = 110, .read_sectors = 2048, .msec_read = 300, .msec_total = 250},
       1004,
       {1048576, 0, 100, 0, 3, 0, 0, 250.0 / 1004 * 100}},
      {"a delayed loop: 2600 ms counts as 2 s",
       {.read_requests = 10},
       {.read_requests = 110,
        .read_merged = 9,
        .read_sectors = 2048,
        .msec_read = 300,
        .write_requests = 51,
        .write_merged = 7,
        .write_sectors = 1001,
        .msec_write = 150,
        .msec_total = 2000},
       2600,
       {1024 * 512, 500 * 512, 50, 25, 1, 4, 3, 2000.0 / 2600 * 100}},
      {"busier than the window: util 100",
       {},
       {.read_requests = 2, .msec_read = 5, .msec_total = 1200},
       1000,
       {0, 0, 1, 0, 5, 0, 0, 100}},
      {"a quarter busy", {}, {.read_requests = 1, .msec_total = 250}, 1000, {0, 0, 0, 0, 0, 0, 0, 25}},
      {"no request completed: await 0",
       {.read_requests = 5, .msec_read = 10},
       {.read_requests = 5, .msec_read = 40, .msec_total = 30},
       1000,
       {0, 0, 0, 0, 0, 0, 0, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one collector, so this row first pushes out the last case's rows. The window
    // under test is then exactly previous to newest.
    Read(Row("sda", c.previous));
    clock_.Advance(milliseconds(c.elapsed_ms));
    Read(Row("sda", c.newest));
    const auto& w = c.want;
    EXPECT_THAT(Collect(), ElementsAre(Sample("sys.host.disk.io.read.bytes", "sda", w[0]),
                                       Sample("sys.host.disk.io.write.bytes", "sda", w[1]),
                                       Sample("sys.host.disk.io.read.requests", "sda", w[2]),
                                       Sample("sys.host.disk.io.write.requests", "sda", w[3]),
                                       Sample("sys.host.disk.io.await", "sda", w[4]),
                                       Sample("sys.host.disk.io.rrqm.requests", "sda", w[5]),
                                       Sample("sys.host.disk.io.wrqm.requests", "sda", w[6]),
                                       Sample("sys.host.disk.io.util", "sda", RoundToOneDecimal(w[7]))));
    // Without this step the next case's first row would fall into the same second as the last one
    // and be dropped as a repeat.
    clock_.Advance(std::chrono::seconds(5));  // the next case starts on a fresh pair
  }
}

// The gauges for requests hold the plain difference, 110 - 10 = 100, while the byte gauges are
// rates: 2048 sectors over 2 s are 1024 * 512 bytes per second.
TEST_F(DiskIoTest, GaugesCarryRawRequestCountsAndByteRates) {
  Read(Row("sda", {.read_requests = 10}));
  clock_.Advance(milliseconds(2600));
  Read(Row("sda",
           {.read_requests = 110, .read_sectors = 2048, .write_requests = 31, .write_sectors = 8, .msec_total = 1300}));
  (void)Collect();
  EXPECT_EQ(gauges_.disk_io_read_requests.With({"sda"}).Value(), 100);  // not divided by the 2 s
  EXPECT_EQ(gauges_.disk_io_write_requests.With({"sda"}).Value(), 31);
  EXPECT_EQ(gauges_.disk_io_read_bytes.With({"sda"}).Value(), 1024 * 512);
  EXPECT_EQ(gauges_.disk_io_write_bytes.With({"sda"}).Value(), 4 * 512);
  EXPECT_DOUBLE_EQ(gauges_.disk_io_util.With({"sda"}).Value(), 1300.0 / 2600 * 100);  // unrounded
}

TEST_F(DiskIoTest, NothingUntilTwoReadsAtLeastASecondApart) {
  EXPECT_THAT(Collect(), IsEmpty());
  clock_.Advance(milliseconds(600));
  Read(Row("sda", {}));
  EXPECT_THAT(Collect(), IsEmpty());
  // The reads are at 600 ms and 1200 ms. They fall into different whole seconds, so the second row
  // is stored, but the window is too short for rates.
  clock_.Advance(milliseconds(600));  // the next whole second, but only 600 ms later
  Read(Row("sda", {.read_requests = 3}));
  // IODelta needs no minimum window: it subtracts the stored rows, 3 - 1 = 2, using the counter
  // that the passed function picks. An unknown device gives 0.
  EXPECT_EQ(collectors_.IODelta("sda", IOReadRequests), 2u);
  EXPECT_THAT(Collect(), IsEmpty());
  EXPECT_EQ(collectors_.IODelta("nvme0n1", IOReadRequests), 0u);
}

TEST_F(DiskIoTest, AReadInTheSameSecondIsARepeat) {
  Read(Row("sda", {.read_requests = 10}));
  clock_.Advance(milliseconds(1100));
  Read(Row("sda", {.read_requests = 20}));
  // Now at 1600 ms, with the newest row taken at 1100 ms. The row with 30 has to be dropped whole;
  // shifting it in would make 20 the previous value.
  clock_.Advance(milliseconds(500));  // same whole second as the newest row
  Read(Row("sda", {.read_requests = 30}));
  const DiskStatsMap stats = collectors_.GetDiskStats();
  ASSERT_TRUE(stats.contains("sda"));
  EXPECT_EQ(stats.at("sda").newest.read_requests, 20u);
  ASSERT_TRUE(stats.at("sda").previous.has_value());
  EXPECT_EQ(stats.at("sda").previous->read_requests, 10u);
}

TEST_F(DiskIoTest, WhiteThenBlackListOnDeviceNames) {
  // "sd" lets sda and sdb through but not dm-0, and the black list then removes sdb.
  Select({"sd"}, {"sdb"});
  const std::string devices[] = {"sda", "sdb", "dm-0"};
  std::string first, second;
  for (const auto& d : devices) {
    first += Row(d, {.read_requests = 1});
    second += Row(d, {.read_requests = 2});
  }
  // All three devices get two readings, so sdb and dm-0 are missing because of the lists and not
  // for want of a window.
  Read(first);
  clock_.Advance(milliseconds(1000));
  Read(second);
  for (const auto& s : Collect()) EXPECT_EQ(s.tags, "device=sda");
  EXPECT_EQ(Collect().size(), 8u);

  // No new read follows, so the selection is applied to the stored rows when samples are
  // collected.
  Select({}, {});  // an empty whitelist selects nothing
  EXPECT_THAT(Collect(), IsEmpty());
}

std::vector<std::string> Keys(const DiskStatsMap& stats) {
  std::vector<std::string> keys;
  for (const auto& [device, pair] : stats) keys.push_back(device);
  return keys;
}

// Devices are dropped only when the number of rows differs from the number of devices held. A swap
// with an equal count therefore keeps the old device until the next update, when 2 rows meet 3
// held devices.
TEST_F(DiskIoTest, TheDeviceSetIsRebuiltWhenTheRowCountChanges) {
  Read(Row("sda", {}) + Row("sdb", {}));
  clock_.Advance(milliseconds(1000));
  Read(Row("sda", {}) + Row("sdc", {}));  // same count: sdb stays, sdc joins
  EXPECT_THAT(Keys(collectors_.GetDiskStats()), ElementsAre("sda", "sdb", "sdc"));
  EXPECT_FALSE(collectors_.GetDiskStats().at("sdc").previous.has_value());
  clock_.Advance(milliseconds(1000));
  Read(Row("sda", {}) + Row("sdc", {}));  // 2 rows, 3 devices: rebuilt
  const DiskStatsMap stats = collectors_.GetDiskStats();
  EXPECT_THAT(Keys(stats), ElementsAre("sda", "sdc"));
  EXPECT_TRUE(stats.at("sdc").previous.has_value());  // shifted during the rebuild
}

TEST_F(DiskIoTest, AFailedReadKeepsTheHistoryAndIsLogged) {
  Read(Row("sda", {.read_requests = 1}));
  clock_.Advance(milliseconds(1000));
  Read(Row("sda", {.read_requests = 6}));
  // Capturing starts just before the failing update, so that its error line is caught.
  testing_support::LogCapture log;
  fs::remove(root_ + "/proc/diskstats");
  clock_.Advance(milliseconds(1000));
  EXPECT_FALSE(collectors_.UpdateDiskStats().ok());
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][func][UpdateDiskStats] collect disk stats failed: " + root_ +
                                    "/proc/diskstats not exists\n"));
  // The stored rows are still 6 and 1, giving 5: a failed read neither clears nor shifts them.
  EXPECT_EQ(collectors_.IODelta("sda", IOReadRequests), 5u);
}

TEST_F(DiskIoTest, RegistersItsCollectorAndDeclaresItsOneSecondRefresh) {
  CollectorSet set;
  collectors_.Register(set);
  EXPECT_TRUE(set.Contains("IOStatsMetrics"));

  // Written directly instead of through Read, so that the declared refresh is what brings the row
  // into the history.
  std::ofstream(root_ + "/proc/diskstats") << Row("sda", {});
  const std::vector<Refresh> refreshes = collectors_.Refreshes();
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].period, RefreshPeriod::kEverySecond);
  EXPECT_TRUE(refreshes[0].run({}).ok());
  EXPECT_THAT(Keys(collectors_.GetDiskStats()), ElementsAre("sda"));
}

// The release comes with the context: rows of another kernel's format are not read.
TEST_F(DiskIoTest, TheContextsKernelReleaseDecidesWhichRowsAreRead) {
  // Both collectors read the same file, so the release string alone decides. The older one finds
  // no row it accepts, yet its update still succeeds.
  std::ofstream(root_ + "/proc/diskstats") << Row("sda", {.read_requests = 1});  // 20 fields, as from 5.5 on
  DiskIoCollectors older_kernel(CollectorContext{.config = config_,
                                                 .paths = HostPaths::UnderRoot(root_),
                                                 .gauges = gauges_,
                                                 .clock = clock_,
                                                 .kernel_release = "4.19.91"});
  ASSERT_TRUE(older_kernel.UpdateDiskStats().ok());
  EXPECT_TRUE(older_kernel.GetDiskStats().empty()) << "a 4.19 kernel writes 18 fields";
  ASSERT_TRUE(collectors_.UpdateDiskStats().ok());
  EXPECT_THAT(Keys(collectors_.GetDiskStats()), ElementsAre("sda"));
}

}  // namespace
}  // namespace agent::collectors
