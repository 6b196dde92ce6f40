/*
 * Checks the table that puts collectors into rows with a period each, and the set of registered
 * functions that fills it. A test makes a CollectorSet, registers functions by name if it needs
 * real results, passes the set and a config to BuildCollectorTable, and reads names, periods or
 * run results back from the rows. An empty set still gives the full table, so layout and periods
 * are tested without real collectors. The last group covers GetFunctionName, which cuts a
 * collector's display name at separator characters.
 */
#include "collectors/collector_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent::collectors {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// Flattens the table to one period per row, in row order, so a whole config is compared with a
// single list.
std::vector<int64_t> Periods(const CollectorTable& collector_table) {
  std::vector<int64_t> periods;
  for (const auto& row : collector_table) periods.push_back(row.period);
  return periods;
}

std::vector<std::vector<std::string>> DisplayNames(const CollectorTable& collector_table) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : collector_table) {
    auto& names = rows.emplace_back();
    // An empty separator string leaves the display name whole, prefix included.
    for (const auto& collector : row.collectors) names.push_back(GetFunctionName(collector, ""));
  }
  return rows;
}

// ElementsAre is strict about order and length at both levels, so moving a collector, swapping two
// within a row or adding a row fails here. The tests below that pick rows by index depend on the
// same order.
TEST(BuildCollectorTableTest, FifteenRowsOfCollectorsInCallingOrder) {
  const CollectorTable collector_table = BuildCollectorTable(GlobalConfig{}, CollectorSet{});
  EXPECT_THAT(
      DisplayNames(collector_table),
      ElementsAre(ElementsAre("agent/funcs.PortMetrics", "agent/funcs.ProcessMetricsSafe", "agent/funcs.ProcessStatus"),
                  ElementsAre("agent/funcs.IOStatsMetrics"),
                  ElementsAre("agent/funcs.Top", "agent/funcs.SocketStatSummaryMetrics"),
                  ElementsAre("agent/funcs.LoadAvgMetrics"), ElementsAre("agent/funcs.MemMetrics"),
                  ElementsAre("agent/funcs.CpuMetrics"), ElementsAre("agent/funcs.NetMetrics"),
                  ElementsAre("agent/funcs.DfMetrics"), ElementsAre("agent/funcs.AgentMetrics"),
                  ElementsAre("agent/funcs.ProcessPercent"), ElementsAre("agent/funcs.AgentAddrResolution"),
                  ElementsAre("agent/funcs.AgentRetry"), ElementsAre("agent/funcs.FilledDataMetrics"),
                  ElementsAre("agent/funcs.KernelLog"), ElementsAre("agent/funcs.OpenFileNum")));
}

struct PeriodCase {
  const char* name;
  int64_t transfer;
  IntervalConfig interval;
  std::vector<int64_t> want;  // rows 1 to 15
  // gtest finds this friend by argument-dependent lookup and prints the case name when a case
  // fails.
  friend void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.name; }
};

class RowPeriodTest : public testing::TestWithParam<PeriodCase> {};

// EachKeyItsRow gives every interval key its own number, so a row wired to the wrong key shows up:
// disk_io = 6 has to land in row 2 and load = 4 in row 4, while rows on the transfer interval show
// 10. An unset interval key does not fall back to the transfer interval: with transfer 30 and no
// keys, row 1 is 30 but row 2 is 60.
TEST_P(RowPeriodTest, PeriodsFollowTheirKeys) {
  GlobalConfig config;
  config.transfer.interval = GetParam().transfer;
  config.interval = GetParam().interval;
  Resolve(config);  // as every published record is
  EXPECT_THAT(Periods(BuildCollectorTable(config, CollectorSet{})), ElementsAreArray(GetParam().want));
}

// Rows 2, 4, 5, 6, 7, 9 read diskio, load, mem, cpu, net, agent; the others transfer.interval.
INSTANTIATE_TEST_SUITE_P(
    Configs, RowPeriodTest,
    testing::Values(
        PeriodCase{"AllUnset", 0, {}, {60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60}},
        PeriodCase{
            "TransferIntervalTakenUnchanged", 30, {}, {30, 60, 30, 60, 60, 60, 60, 30, 60, 30, 30, 30, 30, 30, 30}},
        PeriodCase{
            "NegativeTransferIntervalMeansSixty", -5, {}, {60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60}},
        PeriodCase{"CpuFive", 30, {.cpu = 5}, {30, 60, 30, 60, 60, 5, 60, 30, 60, 30, 30, 30, 30, 30, 30}},
        PeriodCase{"EachKeyItsRow",
                   10,
                   {.cpu = 1, .net = 2, .mem = 3, .load = 4, .disk_io = 6, .agent = 7},
                   {10, 6, 10, 4, 3, 1, 2, 10, 7, 10, 10, 10, 10, 10, 10}},
        PeriodCase{"BelowOneMeansSixty",
                   10,
                   {.cpu = 0, .net = -1, .mem = 0, .load = -60, .disk_io = 0, .agent = -1},
                   {10, 60, 10, 60, 60, 60, 60, 10, 60, 10, 10, 10, 10, 10, 10}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CollectorSetTest, UnregisteredCollectorsReportNothingCollected) {
  const CollectorTable collector_table = BuildCollectorTable(GlobalConfig{}, CollectorSet{});
  // A name without a registered function still has a callable entry, which returns std::nullopt,
  // so callers can run each collector without first asking whether it exists.
  for (const auto& row : collector_table)
    for (const auto& collector : row.collectors) EXPECT_EQ(collector.run(), std::nullopt) << collector.name;
  // Three collectors in row 1, two in row 3 and one in each of the other 13 rows make 18.
  EXPECT_EQ(MissingCollectors(CollectorSet{}).size(), 18u);
}

TEST(CollectorSetTest, RegisteredFunctionsTakeTheirPlaceInTheTable) {
  CollectorSet set;
  ASSERT_TRUE(
      set.Register("CpuMetrics", [] { return CollectResult{{NewMetricValue("sys.host.cpu.usage", kGauge, {}, 1)}}; })
          .ok());
  // An empty vector is a result with nothing in it, which must stay distinct from the std::nullopt
  // of a missing collector.
  ASSERT_TRUE(set.Register("ProcessStatus", [] { return CollectResult{std::vector<MetricValue>{}}; }).ok());

  const CollectorTable collector_table = BuildCollectorTable(GlobalConfig{}, set);
  // Index 5 is row 6, whose only collector is CpuMetrics.
  const CollectResult cpu = collector_table[5].collectors[0].run();
  ASSERT_TRUE(cpu.has_value());
  ASSERT_EQ(cpu->size(), 1u);
  EXPECT_EQ((*cpu)[0].metric, "sys.host.cpu.usage");

  const auto& row1 = collector_table[0].collectors;
  EXPECT_EQ(row1[0].run(), std::nullopt);                               // PortMetrics: still missing
  EXPECT_EQ(row1[2].run(), CollectResult{std::vector<MetricValue>{}});  // ProcessStatus: nothing to report

  const std::vector<std::string> missing = MissingCollectors(set);
  // Two of the 18 names are registered, which leaves 16. The list keeps table order, so it starts
  // with row 1's first collector.
  EXPECT_EQ(missing.size(), 16u);
  EXPECT_EQ(std::count(missing.begin(), missing.end(), "CpuMetrics"), 0);
  EXPECT_EQ(missing.front(), "PortMetrics");
}

TEST(CollectorSetTest, RejectsNamesOutsideTheTable) {
  CollectorSet set;
  // One letter short of CpuMetrics: names must match exactly, and a refused name leaves no entry
  // behind.
  EXPECT_FALSE(set.Register("CpuMetric", [] { return CollectResult{}; }).ok());
  EXPECT_FALSE(set.Contains("CpuMetric"));
}

struct NameCase {
  std::string collector;
  std::string separators;
  std::string want;
  friend void PrintTo(const NameCase& c, std::ostream* os) {
    *os << '"' << c.collector << "\" split at \"" << c.separators << "\" -> \"" << c.want << '"';
  }
};

class GetFunctionNameTest : public testing::TestWithParam<NameCase> {};

// The text being split is "agent/funcs." plus the collector name. Each character of the separators
// cuts on its own, and the last non-empty piece is returned: "/." cuts "agent/funcs.CpuMetrics"
// into agent, funcs and CpuMetrics. A separator may also occur in the name itself, so "X" split at
// "X" leaves "agent/funcs.".
TEST_P(GetFunctionNameTest, LastPieceOfTheDisplayName) {
  // Only the name matters here, so the collector carries no function to run.
  const Collector collector{GetParam().collector, nullptr};
  EXPECT_EQ(GetFunctionName(collector, GetParam().separators), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Cases, GetFunctionNameTest,
                         testing::Values(NameCase{"CpuMetrics", "", "agent/funcs.CpuMetrics"},
                                         NameCase{"CpuMetrics", ".", "CpuMetrics"},
                                         NameCase{"CpuMetrics", "/", "funcs.CpuMetrics"},
                                         NameCase{"CpuMetrics", "/.", "CpuMetrics"},
                                         NameCase{"Cpu.Metrics", ".", "Metrics"},
                                         NameCase{"", ".", "agent/funcs"},  // trailing separator: no empty piece
                                         NameCase{"", "/.agentfuncs", ""},  // nothing but separators
                                         NameCase{"X", "X", "agent/funcs."}));

}  // namespace
}  // namespace agent::collectors
