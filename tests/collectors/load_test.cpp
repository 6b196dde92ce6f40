/*
 * Checks load averages at two levels: the parser that turns the text into three numbers, and the
 * collector that turns those numbers into samples and gauges. The collector cases build a harness
 * over a /proc tree, from the fixtures or a temporary one, run the collector and compare what it
 * returns. Samples carry one decimal while the gauges keep the parsed value, so the same reading
 * is expected as different numbers in the two places.
 */
#include "collectors/load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/config.h"
#include "host/loadavg.h"
#include "support/collector_harness.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"

namespace agent::collectors {
namespace {

using testing::HasSubstr;

using testing_support::TempTree;

using LoadHarness = testing_support::CollectorHarness<LoadCollectors>;

TEST(LoadAvgTest, ParsesTheFirstThreeFields) {
  struct Case {
    std::string content;
    host::Loadavg want;
  };
  // Fields part at runs of blanks or tabs, and the text after the third is optional: the second
  // case ends there and still parses.
  const Case cases[] = {
      {"0.52 0.58 0.59 2/389 12345", {0.52, 0.58, 0.59}},
      {"12.00 7.25 3.10", {12, 7.25, 3.1}},
      {"0.00\t0.01  0.05 1/1 1", {0, 0.01, 0.05}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    absl::StatusOr<host::Loadavg> load = host::ParseLoadAvg(c.content);
    ASSERT_TRUE(load.ok()) << load.status();
    EXPECT_EQ(*load, c.want);
  }
}

TEST(LoadAvgTest, BadTextFailsTheRead) {
  struct Case {
    std::string content;
    std::string error;
  };
  // A comma does not separate fields, so "0.58,0.59" is quoted whole as one bad number. Too few
  // fields is an error of its own, which quotes the full input.
  const Case cases[] = {
      {"0.52 abc 0.59 2/389 12345", "parse load average \"abc\": invalid syntax"},
      {"x y z", "parse load average \"x\": invalid syntax"},  // the first bad field is reported
      {"0.52 0.58,0.59 1/2 3", "parse load average \"0.58,0.59\": invalid syntax"},
      {"0.52 0.58", "load averages incomplete: want 3 fields, got 2 in \"0.52 0.58\""},
      {"", "load averages incomplete: want 3 fields, got 0 in \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    absl::StatusOr<host::Loadavg> load = host::ParseLoadAvg(c.content);
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.status().message(), c.error);
  }
}

TEST(LoadAvgMetricsTest, ThreeSamplesRoundedAndGaugesExact) {
  LoadHarness harness(HostPaths::UnderRoot(std::string(AGENT_FIXTURES_DIR) + "/load"));
  const CollectResult samples = harness.collectors.LoadAvgMetrics();
  ASSERT_TRUE(samples.has_value());
  // The order of the samples is checked too. 0.52 rounds to 0.5, while 0.58 and 0.59 both become
  // 0.6.
  EXPECT_THAT(*samples, testing::ElementsAre(
                            MetricValue{.metric = "sys.host.loadavg1min", .value = 0.5, .metric_type = "gauge"},
                            MetricValue{.metric = "sys.host.loadavg5min", .value = 0.6, .metric_type = "gauge"},
                            MetricValue{.metric = "sys.host.loadavg15min", .value = 0.6, .metric_type = "gauge"}));
  const std::string exposition = harness.Exposition();
  EXPECT_THAT(exposition, HasSubstr("sys_host_loadavg1min 0.52\n"));
  EXPECT_THAT(exposition, HasSubstr("sys_host_loadavg5min 0.58\n"));
  EXPECT_THAT(exposition, HasSubstr("sys_host_loadavg15min 0.59\n"));
}

TEST(LoadAvgMetricsTest, FailedReadsGiveNothingAndLog) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::string logged;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "[ERROR][funcs][LoadAvgMetrics] get loadavg failed: open "},
      {"bad field", "0.1 zz 0.3 1/1 1", "[ERROR][funcs][LoadAvgMetrics] get loadavg failed: parse load average \"zz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    TempTree tree;
    // Without content the tree has no such file and the open itself fails. The expected text then
    // stops at "open " because the path that follows lies in a temporary directory.
    if (c.content) tree.Write("proc/loadavg", *c.content);
    LoadHarness harness(tree.paths());
    EXPECT_EQ(harness.collectors.LoadAvgMetrics(), std::nullopt);
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  }
}

TEST(LoadAvgMetricsTest, NonFiniteFiguresAreNotSent) {
  TempTree tree;
  // "nan" and "inf" parse as numbers, so the read succeeds and the figures are dropped one by one.
  // 1.25 lies exactly between 1.2 and 1.3; the sample is expected at 1.2.
  tree.Write("proc/loadavg", "nan 1.25 inf 1/1 1");
  LoadHarness harness(tree.paths());
  const CollectResult samples = harness.collectors.LoadAvgMetrics();
  ASSERT_TRUE(samples.has_value());
  EXPECT_THAT(*samples, testing::ElementsAre(
                            MetricValue{.metric = "sys.host.loadavg5min", .value = 1.2, .metric_type = "gauge"}));
}

TEST(LoadAvgMetricsTest, RegistersUnderItsTableName) {
  LoadHarness harness(HostPaths::UnderRoot(std::string(AGENT_FIXTURES_DIR) + "/load"));
  CollectorSet set;
  harness.collectors.Register(set);
  // Running through the set checks the registered name and what it is bound to, which a direct
  // call would not.
  const CollectResult samples = set.Get("LoadAvgMetrics").run();
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(samples->size(), 3u);
}

}  // namespace
}  // namespace agent::collectors
