/*
 * Follows memory figures from the text of /proc/meminfo to the samples sent. The first tests cover
 * parsing into a Mem, the next the arithmetic that makes a MemUsage from it, and the rest run the
 * collector over fixture or temporary trees. Gauges are read back through the text exposition,
 * where they must be absent until a run has succeeded.
 */
#include "collectors/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/config.h"
#include "host/meminfo.h"
#include "support/collector_harness.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"

namespace agent::collectors {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

using testing_support::TempTree;

// The fixture directory serves as the file system root, so each one holds its own proc/meminfo.
HostPaths Fixture(const std::string& name) {
  return HostPaths::UnderRoot(std::string(AGENT_FIXTURES_DIR) + "/memory/" + name);
}

using Harness = testing_support::CollectorHarness<MemoryCollectors>;

// Tags are dropped and a repeated metric keeps its last value, so this suits results in which each
// metric occurs once.
std::map<std::string, double> ByName(const std::vector<MetricValue>& samples) {
  std::map<std::string, double> values;
  for (const MetricValue& sample : samples) values[sample.metric] = sample.value;
  return values;
}

TEST(MemInfoTest, ReadsTheWantedKeysOfFixtureKernels) {
  struct Case {
    std::string fixture;
    host::Mem want;
  };
  // Used swap is total less free: 2097148 - 1572860 = 524288 in the first case, 4194296 - 4165384
  // = 28912 in the second. A kernel without MemAvailable leaves that member at 0, and MemUsageOf
  // takes the 0 as a sign to estimate.
  const Case cases[] = {
      {"recent",
       {.buffers = 421388,
        .cached = 7620340,
        .mem_total = 16303428,
        .mem_free = 1232104,
        .mem_available = 9876540,
        .swap_total = 2097148,
        .swap_used = 524288,
        .swap_free = 1572860}},
      {"no_memavailable",
       {.buffers = 312452,
        .cached = 4127784,
        .mem_total = 8058256,
        .mem_free = 436120,
        .mem_available = 0,
        .swap_total = 4194296,
        .swap_used = 28912,
        .swap_free = 4165384}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    absl::StatusOr<host::Mem> mem = host::MemInfo(Fixture(c.fixture));
    ASSERT_TRUE(mem.ok()) << mem.status();
    EXPECT_EQ(*mem, c.want);
  }
}

TEST(MemInfoTest, UsesOnlyLinesOfKeyNumberAndUnit) {
  // "SwapCached:" must not be taken for "Cached:", nor "Active(file):" for anything.
  const host::Mem mem = host::ParseMemInfo(
      "MemTotal: 1000 kB\n"
      "MemFree: 100 kB extra\n"  // four fields: ignored
      "Buffers: 20\n"            // two fields: ignored
      "Cached: abc kB\n"         // no number: left as it was
      "Cached: -5 kB\n"          // no sign allowed
      "SwapCached: 7 kB\n"
      "\n"
      "MemAvailable:\t600\tkB\n"
      "SwapTotal: 18446744073709551616 kB\n"  // beyond 64 bits: left as it was
      "SwapFree: 0 kB");                      // last line without a newline
  // Members not named here must equal those of a default Mem, which shows that the rejected lines
  // changed nothing. The MemAvailable line gets through with tabs in place of blanks.
  EXPECT_EQ(mem, (host::Mem{.mem_total = 1000, .mem_available = 600}));
}

TEST(MemInfoTest, MissingFileIsAnError) {
  TempTree tree;
  absl::StatusOr<host::Mem> mem = host::MemInfo(tree.paths());
  ASSERT_FALSE(mem.ok());
  // The message starts with the temporary root, so just its stable end is compared.
  EXPECT_THAT(mem.status().message(), HasSubstr("/proc/meminfo: no such file or directory"));
}

TEST(MemUsageTest, FiguresFromAReading) {
  struct Case {
    std::string name;
    host::Mem mem;
    MemUsage want;
  };
  // Without MemAvailable the free figure is 1000 + 200 + 300 = 1500, and used is 3000 - 1500 =
  // 1500. Percentages are rounded one by one: 1000 of 3000 gives 33.3 and 2000 gives 66.7. Totals
  // of 0 cannot be divided by, so the last case expects a default MemUsage.
  const Case cases[] = {
      {"a quarter available",
       {.mem_total = 16000000, .mem_available = 4000000},
       {.used = 12000000, .free = 4000000, .used_percent = 75, .free_percent = 25}},
      {"without MemAvailable: free + buffers + cached",
       {.buffers = 200, .cached = 300, .mem_total = 3000, .mem_free = 1000},
       {.used = 1500, .free = 1500, .used_percent = 50, .free_percent = 50}},
      {"a third used, one decimal",
       {.mem_total = 3000, .mem_available = 2000},
       {.used = 1000, .free = 2000, .used_percent = 33.3, .free_percent = 66.7}},
      {"with swap",
       {.mem_total = 100, .mem_available = 100, .swap_total = 3, .swap_used = 1, .swap_free = 2},
       {.used = 0,
        .free = 100,
        .used_percent = 0,
        .free_percent = 100,
        .swap_used = 1,
        .swap_free = 2,
        .swap_used_percent = 33.3,
        .swap_free_percent = 66.7}},
      {"no memory total and no swap: no percentages", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MemUsageOf(c.mem), c.want);
  }
}

TEST(MemMetricsTest, EightSamplesInOrderFromFixtures) {
  struct Case {
    std::string fixture;
    std::vector<double> want;  // used, free, swap used, swap free, free %, used %, swap free %, swap used %
  };
  // In the first case used is 16303428 - 9876540 = 6426888, and the free share 60.58 is sent as
  // 60.6. In the second the free figure is estimated as 436120 + 312452 + 4127784 = 4876356.
  // Amounts come used before free, percentages free before used.
  const Case cases[] = {
      {"recent", {6426888, 9876540, 524288, 1572860, 60.6, 39.4, 75, 25}},
      {"no_memavailable", {3181900, 4876356, 28912, 4165384, 60.5, 39.5, 99.3, 0.7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    Harness harness(Fixture(c.fixture));
    const CollectResult samples = harness.collectors.MemMetrics();
    ASSERT_TRUE(samples.has_value());
    // This must stop the test on a mismatch, because the loop below indexes two lists of eight by
    // the sample's position.
    ASSERT_EQ(samples->size(), 8u);
    const char* names[] = {"sys.host.memory.used",
                           "sys.host.memory.free",
                           "sys.host.memory.swap.used",
                           "sys.host.memory.swap.free",
                           "sys.host.memory.free.percent",
                           "sys.host.memory.used.percent",
                           "sys.host.memory.swap.free.percent",
                           "sys.host.memory.swap.used.percent"};
    for (size_t i = 0; i < samples->size(); ++i) {
      const MetricValue& sample = (*samples)[i];
      EXPECT_EQ(sample, (MetricValue{.metric = names[i], .value = c.want[i], .metric_type = "gauge"})) << i;
    }
  }
}

TEST(MemMetricsTest, HostWithoutSwapReportsZeros) {
  TempTree tree;
  // A swap total of 0 would be the divisor of both swap percentages; they must come out as 0, not
  // as NaN.
  tree.Write("proc/meminfo",
             "MemTotal: 2000 kB\nMemFree: 500 kB\nMemAvailable: 1500 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  Harness harness(tree.paths());
  const CollectResult samples = harness.collectors.MemMetrics();
  ASSERT_TRUE(samples.has_value());
  const auto values = ByName(*samples);
  // at() throws for a missing key, so the four samples must be present as well as 0.
  EXPECT_EQ(values.at("sys.host.memory.swap.used"), 0);
  EXPECT_EQ(values.at("sys.host.memory.swap.free"), 0);
  EXPECT_EQ(values.at("sys.host.memory.swap.free.percent"), 0);
  EXPECT_EQ(values.at("sys.host.memory.swap.used.percent"), 0);
}

TEST(MemMetricsTest, UnreadableFileGivesNothingAndLogs) {
  testing_support::LogCapture log;
  TempTree tree;
  Harness harness(tree.paths());
  EXPECT_EQ(harness.collectors.MemMetrics(), std::nullopt);
  EXPECT_TRUE(log.Contains("[ERROR][funcs][MemMetrics] get memory info failed: open "));
}

TEST(MemMetricsTest, GaugesAppearAfterTheFirstSuccessfulRun) {
  TempTree tree;
  Harness harness(tree.paths());
  // The first run fails for want of a file, and no series may appear from it: a gauge at 0 would
  // look like a real reading.
  ASSERT_EQ(harness.collectors.MemMetrics(), std::nullopt);
  EXPECT_THAT(harness.Exposition(), Not(HasSubstr("sys_host_memory")));

  tree.Write("proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 4000000 kB\n");
  ASSERT_TRUE(harness.collectors.MemMetrics().has_value());
  const std::string exposition = harness.Exposition();
  // The gauge is total less available, 16000000 - 4000000. The newline in the expected text ends
  // the number, so 120000001 would not pass.
  EXPECT_THAT(exposition, HasSubstr("sys_host_memory_used 12000000\n"));
  EXPECT_THAT(exposition, HasSubstr("sys_host_memory_free 4000000\n"));
  EXPECT_THAT(exposition, HasSubstr("sys_host_memory_used_percent 75\n"));
  EXPECT_THAT(exposition, HasSubstr("sys_host_memory_free_percent 25\n"));

  // A second run updates the same gauges.
  tree.Write("proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 8000000 kB\n");
  // Half of the total is now available, so the used share must fall from 75 to 50.
  ASSERT_TRUE(harness.collectors.MemMetrics().has_value());
  EXPECT_THAT(harness.Exposition(), HasSubstr("sys_host_memory_used_percent 50\n"));
}

TEST(MemMetricsTest, RegistersUnderItsTableName) {
  Harness harness(Fixture("recent"));
  CollectorSet set;
  harness.collectors.Register(set);
  // Eight samples from the looked-up entry show that the name leads to the memory collector.
  const CollectResult samples = set.Get("MemMetrics").run();
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(samples->size(), 8u);
}

}  // namespace
}  // namespace agent::collectors
