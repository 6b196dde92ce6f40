/*
 * Checks how processor shares are computed from successive readings of a /proc/stat file in a
 * temporary root. A test writes counter lines with Reading, which also makes the collector take
 * them into its two-entry history, and then Collect turns the difference between readings into
 * samples and mirror gauges. At least two readings are needed before there are shares to compare.
 * The cases then cover processors that stand still, appear late or count backwards, and a stat
 * file that cannot be read. Shares come from tick counts alone, so the manual clock is never
 * advanced.
 */
#include "collectors/cpu.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_tree.h"

namespace agent::collectors {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::Pair;

// A host root of its own, with its /proc; removed at the end.
struct TempRoot : testing_support::TempTree {
  // std::ofstream does not create directories, so /proc has to exist before the first stat file is
  // written.
  TempRoot() { std::filesystem::create_directories(root() + "/proc"); }
  const std::string path = root();
};

// Metric name and value of each sample tagged `tags`, in list order.
std::vector<std::pair<std::string, double>> ValuesTagged(const std::vector<MetricValue>& samples,
                                                         const std::string& tags) {
  std::vector<std::pair<std::string, double>> values;
  for (const auto& s : samples)
    if (s.tags == tags) values.emplace_back(s.metric, s.value);
  return values;
}

// Pairs values with metric names by position, in the order usage, iowait, irq, softirq, idle,
// user, nice, system, steal, guest. This differs from the column order of /proc/stat, which is
// user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice. Pass at most ten
// values, because a longer list would read past the end of names.
std::vector<std::pair<std::string, double>> CpuSamples(std::vector<double> v) {
  const char* names[] = {"sys.host.cpu.usage", "sys.host.cpu.iowait", "sys.host.cpu.irq",  "sys.host.cpu.softirq",
                         "sys.host.cpu.idle",  "sys.host.cpu.user",   "sys.host.cpu.nice", "sys.host.cpu.system",
                         "sys.host.cpu.steal", "sys.host.cpu.guest"};
  std::vector<std::pair<std::string, double>> samples;
  for (size_t i = 0; i < v.size(); ++i) samples.emplace_back(names[i], v[i]);
  return samples;
}

std::vector<double> SoftIrqCounts(const std::vector<MetricValue>& samples) {
  std::vector<double> counts;
  // The longer prefix keeps out "sys.host.cpu.softirq", the share reported for each processor, and
  // leaves only the threshold counts, in list order.
  for (const auto& s : samples)
    if (s.metric.starts_with("sys.host.cpu.softirq.higher")) counts.push_back(s.value);
  return counts;
}

class CpuCollectorsTest : public testing::Test {
 protected:
  CpuCollectorsTest() : gauges_(registry_), cpu_({config_, HostPaths::UnderRoot(root_.path), gauges_, clock_}) {}

  // Replaces the whole file on each call. The temporary stream is closed at the end of the
  // statement, so the text is on disk before UpdateCpuStat reads it. The lines after the
  // processors are fixed; HistoryIsHandedOutNewestFirst relies on the ctxt value of 10.
  void WriteStat(const std::string& cpu_lines) {
    std::ofstream(root_.path + "/proc/stat") << cpu_lines << "intr 1 0 0\nctxt 10\nbtime 1700000000\n"
                                             << "processes 20\nprocs_running 1\nprocs_blocked 0\n";
  }
  // One pass of the history loop over this /proc/stat.
  void Reading(const std::string& cpu_lines) {
    WriteStat(cpu_lines);
    // A failed ASSERT leaves only this helper, not the test that called it, and it needs a
    // function returning void. Collect returns a value, so it uses EXPECT with an empty list as
    // fallback.
    ASSERT_TRUE(cpu_.UpdateCpuStat().ok());
  }
  std::vector<MetricValue> Collect() {
    CollectResult samples = cpu_.CpuMetrics();
    EXPECT_TRUE(samples.has_value());
    return samples.value_or(std::vector<MetricValue>{});
  }

  // Members are built in this order: gauges_ needs registry_, and cpu_ takes the root, config,
  // gauges and clock, so it has to stay last.
  TempRoot root_;
  ConfigStore config_;
  prometheus::Registry registry_;
  MirrorGauges gauges_;
  ManualClock clock_;
  CpuCollectors cpu_;
};

// Too little history is not an error: the result has a value but holds no samples, which Collect
// checks each time.
TEST_F(CpuCollectorsTest, NothingToReportUntilTheHistoryHoldsTwoReadings) {
  EXPECT_FALSE(cpu_.CpuPrepared());
  EXPECT_THAT(Collect(), IsEmpty());
  Reading("cpu  1 0 0 1 0 0 0 0 0 0\n");
  EXPECT_FALSE(cpu_.CpuPrepared());
  EXPECT_THAT(Collect(), IsEmpty());
  Reading("cpu  2 0 0 2 0 0 0 0 0 0\n");
  EXPECT_TRUE(cpu_.CpuPrepared());
  // Ten samples for the whole-machine line, the only one in the file, plus the four soft-interrupt
  // counts.
  EXPECT_EQ(Collect().size(), 10u + 4);
}

// Over a window of 1000 ticks (guest not counted): every share, in sample order,
// rounded to one decimal; the whole machine first, then each processor, then the
// four soft-interrupt counts.
TEST_F(CpuCollectorsTest, SharesOfEachKindOfTimeOverTheLastWindow) {
  // cpu1 starts at 7 user and 7 idle ticks, so its shares come out right only if the first reading
  // is subtracted: 1 user and 2 idle ticks of 3 give 33.3 and 66.7.
  Reading("cpu  0 0 0 0 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0 0 0\ncpu1 7 0 0 7 0 0 0 0 0 0\n");
  Reading("cpu  300 50 150 400 20 10 40 30 25 0\ncpu0 300 50 150 400 20 10 40 30 25 0\ncpu1 8 0 0 9 0 0 0 0 0 0\n");
  const auto samples = Collect();
  ASSERT_EQ(samples.size(), 10u * 3 + 4);
  // The first eight columns add up to 1000 ticks. Usage is everything but idle, (1000 - 400) /
  // 1000 = 60%. The 25 guest ticks are left out of the total but still divided by it, which gives
  // 2.5.
  const auto window = CpuSamples({60, 2, 1, 4, 40, 30, 5, 15, 3, 2.5});
  EXPECT_THAT(ValuesTagged(samples, "cpu=cpu"), ElementsAreArray(window));
  EXPECT_THAT(ValuesTagged(samples, "cpu=cpu0"), ElementsAreArray(window));
  EXPECT_THAT(ValuesTagged(samples, "cpu=cpu1"), ElementsAreArray(CpuSamples({33.3, 0, 0, 0, 66.7, 33.3, 0, 0, 0, 0})));
  EXPECT_THAT(ValuesTagged(samples, ""),
              ElementsAre(Pair("sys.host.cpu.softirq.higher50", 0), Pair("sys.host.cpu.softirq.higher70", 0),
                          Pair("sys.host.cpu.softirq.higher85", 0), Pair("sys.host.cpu.softirq.higher90", 0)));
  for (const auto& s : samples) EXPECT_EQ(s.metric_type, "gauge");
}

TEST_F(CpuCollectorsTest, MirrorGaugesHoldTheUnroundedShares) {
  Reading("cpu  0 0 0 0 0 0 0 0 0 0\ncpu3 0 0 0 0 0 0 0 0 0 0\n");
  // On cpu3 eight counted kinds move by one tick each, so each share is 1 / 8 = 12.5 and usage is
  // 100 - 12.5 = 87.5. Guest also moves by one but does not enlarge the total, so it is 12.5 too.
  Reading("cpu  1 0 0 2 0 0 0 0 0 0\ncpu3 1 1 1 1 1 1 1 1 1 0\n");
  Collect();
  // The sample for this share is rounded to 33.3, while the gauge keeps the full quotient.
  EXPECT_DOUBLE_EQ(gauges_.cpu_usage.With({"cpu"}).Value(), 100.0 / 3);
  EXPECT_DOUBLE_EQ(gauges_.cpu_idle.With({"cpu"}).Value(), 200.0 / 3);
  const GaugeFamily* per_kind[] = {&gauges_.cpu_iowait, &gauges_.cpu_irq,   &gauges_.cpu_softirq,
                                   &gauges_.cpu_idle,   &gauges_.cpu_user,  &gauges_.cpu_nice,
                                   &gauges_.cpu_system, &gauges_.cpu_steal, &gauges_.cpu_guest};
  for (const GaugeFamily* family : per_kind) EXPECT_DOUBLE_EQ(family->With({"cpu3"}).Value(), 12.5);
  EXPECT_DOUBLE_EQ(gauges_.cpu_usage.With({"cpu3"}).Value(), 87.5);
}

struct SoftIrqCase {
  const char* name;
  int machine;               // soft-interrupt share of the whole-machine line
  std::vector<int> shares;   // of each processor
  std::vector<double> want;  // higher50, higher70, higher85, higher90
  friend void PrintTo(const SoftIrqCase& c, std::ostream* os) { *os << c.name; }
};

// Combines the fixture with gtest's parameter interface, because TestWithParam would bring in a
// second testing::Test base.
class SoftIrqThresholdTest : public CpuCollectorsTest, public testing::WithParamInterface<SoftIrqCase> {};

// Each line moves 100 ticks, `share` of them soft-interrupt time and the rest idle.
TEST_P(SoftIrqThresholdTest, CountsTheProcessorsAtOrAboveEachThreshold) {
  // Idle is the fourth column and soft-interrupt time the seventh. With all other columns at zero
  // and a first reading of zeros, the share is also the percentage.
  const auto line = [](const std::string& name, int share) {
    return name + " 0 0 0 " + std::to_string(100 - share) + " 0 0 " + std::to_string(share) + " 0 0 0\n";
  };
  std::string before = "cpu  0 0 0 0 0 0 0 0 0 0\n";
  // The extra space gives the whole-machine line the double space that /proc/stat has after "cpu".
  std::string after = line("cpu ", GetParam().machine);
  for (size_t i = 0; i < GetParam().shares.size(); ++i) {
    before += "cpu" + std::to_string(i) + " 0 0 0 0 0 0 0 0 0 0\n";
    after += line("cpu" + std::to_string(i), GetParam().shares[i]);
  }
  Reading(before);
  Reading(after);
  EXPECT_THAT(SoftIrqCounts(Collect()), ElementsAreArray(GetParam().want));
}

// A processor counts in every threshold it reaches, so the counts are cumulative: in Mixed, 95, 72
// and 50 reach 50, then 95 and 72 reach 70, and only 95 reaches 85 and 90. A share equal to the
// threshold counts. The whole-machine line is excluded, so its 57 adds nothing to higher50.
INSTANTIATE_TEST_SUITE_P(Shares, SoftIrqThresholdTest,
                         testing::Values(SoftIrqCase{"Mixed", 57, {95, 72, 10, 50}, {3, 2, 1, 1}},
                                         SoftIrqCase{"AtNinetyCountsInAllFour", 90, {90}, {1, 1, 1, 1}},
                                         SoftIrqCase{"JustBelowEach", 10, {49, 69, 84, 89}, {3, 2, 1, 0}},
                                         SoftIrqCase{"WholeMachineNeverCounts", 95, {10, 20}, {0, 0, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StuckCase {
  const char* name;
  std::string before;  // cpu2's line in the first reading
  std::string after;   // and in the second
  uint64_t total;      // its newest total, as logged
  friend void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }
};

class StuckCpuTest : public CpuCollectorsTest, public testing::WithParamInterface<StuckCase> {};

// A processor whose total did not move in the only window there is has no share
// to report: it is logged and left out, everything else is still reported.
TEST_P(StuckCpuTest, ProcessorWithoutAShareIsLoggedAndLeftOut) {
  testing_support::LogCapture logs;
  // cpu and cpu0 move normally, so the samples that remain show that one bad processor does not
  // stop the others.
  Reading("cpu  0 0 0 0 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0 0 0\n" + GetParam().before);
  Reading("cpu  5 0 0 5 0 0 0 0 0 0\ncpu0 5 0 0 5 0 0 0 0 0 0\n" + GetParam().after);
  const auto samples = Collect();
  EXPECT_THAT(ValuesTagged(samples, "cpu=cpu2"), IsEmpty());
  EXPECT_EQ(ValuesTagged(samples, "cpu=cpu0").size(), 10u);
  EXPECT_EQ(SoftIrqCounts(samples).size(), 4u);
  // The whole machine and cpu0 give ten samples each, and the four counts are still added.
  EXPECT_EQ(samples.size(), 10u * 2 + 4);
  EXPECT_TRUE(logs.Contains(
      "[ERROR][funcs][CpuMetrics] Value nan exist. cpu: cpu2, total: " + std::to_string(GetParam().total) + " \n"));
  EXPECT_EQ(gauges_.cpu_usage.With({"cpu2"}).Value(), 0);  // never set
}

// DidNotMove divides zero by zero, as its total stays 4 + 6 = 10. In the other case the total
// without guest is 9 + 7 = 16 before and 8 * 2 = 16 after, so the tick differences of -7 and 1 are
// divided by zero. A check for NaN alone would let those infinite shares through.
INSTANTIATE_TEST_SUITE_P(Windows, StuckCpuTest,
                         testing::Values(StuckCase{"DidNotMove", "cpu2 4 0 0 6 0 0 0 0 0 0\n",
                                                   "cpu2 4 0 0 6 0 0 0 0 0 0\n", 10},
                                         // user went back by as much as the others moved on: no tick in total, so
                                         // every share is infinite rather than NaN
                                         StuckCase{"TotalStillWhileOthersMoved", "cpu2 9 1 1 1 1 1 1 1 1 0\n",
                                                   "cpu2 2 2 2 2 2 2 2 2 2 0\n", 16}),
                         [](const auto& info) { return std::string(info.param.name); });

// From the third reading on, a processor that stood still repeats the shares of
// its last moving window; when it moves again its window starts at its last move.
TEST_F(CpuCollectorsTest, ProcessorStandingStillRepeatsItsLastWindow) {
  testing_support::LogCapture logs;
  Reading("cpu0 0 0 0 0 0 0 0 0 0 0\ncpu1 0 0 0 0 0 0 0 0 0 0\n");
  Reading("cpu0 60 0 0 40 0 0 0 0 0 0\ncpu1 10 0 0 90 0 0 0 0 0 0\n");
  // cpu1 moves by 20 user and 80 idle ticks here, so its shares become 20 and 80, while cpu0 has
  // to keep the 60 and 40 of the window before.
  Reading("cpu0 60 0 0 40 0 0 0 0 0 0\ncpu1 30 0 0 170 0 0 0 0 0 0\n");  // cpu0 still
  auto samples = Collect();
  EXPECT_THAT(ValuesTagged(samples, "cpu=cpu0"), ElementsAreArray(CpuSamples({60, 0, 0, 0, 40, 60, 0, 0, 0, 0})));
  EXPECT_THAT(ValuesTagged(samples, "cpu=cpu1"), ElementsAreArray(CpuSamples({20, 0, 0, 0, 80, 20, 0, 0, 0, 0})));
  Reading("cpu0 60 0 0 40 0 0 0 0 0 0\ncpu1 30 0 0 170 0 0 0 0 0 0\n");  // both still
  samples = Collect();
  EXPECT_THAT(ValuesTagged(samples, "cpu=cpu0"), ElementsAreArray(CpuSamples({60, 0, 0, 0, 40, 60, 0, 0, 0, 0})));
  EXPECT_THAT(ValuesTagged(samples, "cpu=cpu1"), ElementsAreArray(CpuSamples({20, 0, 0, 0, 80, 20, 0, 0, 0, 0})));
  // cpu0 goes from 60 and 40 to 110 and 90. Its window is those 100 ticks, however many readings
  // it stood still for.
  Reading("cpu0 110 0 0 90 0 0 0 0 0 0\ncpu1 30 0 0 170 0 0 0 0 0 0\n");  // cpu0 moves: 50 user, 50 idle
  samples = Collect();
  EXPECT_THAT(ValuesTagged(samples, "cpu=cpu0"), ElementsAreArray(CpuSamples({50, 0, 0, 0, 50, 50, 0, 0, 0, 0})));
  EXPECT_THAT(ValuesTagged(samples, "cpu=cpu1"), ElementsAreArray(CpuSamples({20, 0, 0, 0, 80, 20, 0, 0, 0, 0})));
  EXPECT_FALSE(logs.Contains("Value nan exist"));
}

TEST_F(CpuCollectorsTest, IowaitGoingBackwardsGivesZeroIowaitAndTheOtherShares) {
  testing_support::LogCapture logs;
  Reading("cpu0 0 0 0 0 100 0 0 0 0 0\n");
  // The window is 100 ticks: user +50, idle +60, iowait -10. Iowait is reported as 0, but its -10
  // still counts in the total, so usage is 100 - 60 = 40 although user alone is 50.
  Reading("cpu0 50 0 0 60 90 0 0 0 0 0\n");  // total 100 -> 200, iowait 100 -> 90
  EXPECT_THAT(ValuesTagged(Collect(), "cpu=cpu0"), ElementsAreArray(CpuSamples({40, 0, 0, 0, 60, 50, 0, 0, 0, 0})));
  EXPECT_TRUE(logs.Contains(
      "[WARN][funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than procStatHistory[1].Cpu.Iowait\n"));
}

TEST_F(CpuCollectorsTest, ProcessorBroughtOnlineIsReportedOnceItHasTwoReadings) {
  testing_support::LogCapture logs;
  Reading("cpu0 0 0 0 0 0 0 0 0 0 0\n");
  Reading("cpu0 5 0 0 5 0 0 0 0 0 0\ncpu1 1 0 0 1 0 0 0 0 0 0\n");
  // cpu1 is in only one of the two readings. Its missing partner is skipped quietly, unlike a
  // processor that stands still, which is logged.
  EXPECT_THAT(ValuesTagged(Collect(), "cpu=cpu1"), IsEmpty());
  Reading("cpu0 10 0 0 10 0 0 0 0 0 0\ncpu1 2 0 0 3 0 0 0 0 0 0\n");
  EXPECT_THAT(ValuesTagged(Collect(), "cpu=cpu1"),
              ElementsAreArray(CpuSamples({33.3, 0, 0, 0, 66.7, 33.3, 0, 0, 0, 0})));
  EXPECT_FALSE(logs.Contains("Value nan exist"));
}

TEST_F(CpuCollectorsTest, UnreadableStatKeepsTheHistory) {
  testing_support::LogCapture logs;
  Reading("cpu0 0 0 0 0 0 0 0 0 0 0\n");
  Reading("cpu0 25 0 0 75 0 0 0 0 0 0\n");
  const auto before = Collect();
  // With the file gone the update has to fail without shifting the history, so collecting again
  // gives exactly the samples taken before.
  std::filesystem::remove(root_.path + "/proc/stat");
  const absl::Status status = cpu_.UpdateCpuStat();
  const std::string error = "open " + root_.path + "/proc/stat: no such file or directory";
  EXPECT_EQ(status.message(), error);
  EXPECT_TRUE(logs.Contains("[ERROR][funcs][CurrentProcStat] read /proc/stat failed: " + error + "\n"));
  EXPECT_EQ(Collect(), before);
}

TEST_F(CpuCollectorsTest, HistoryIsHandedOutNewestFirst) {
  // Both slots exist from the start and are null until readings fill them, so anyone using the
  // history has to check each entry.
  EXPECT_EQ(json::Encode(cpu_.GetProcStats()), "[null,null]");
  Reading("cpu0 1 0 0 0 0 0 0 0 0 0\n");
  Reading("cpu0 2 0 0 0 0 0 0 0 0 0\n");
  const auto history = cpu_.GetProcStats();
  ASSERT_EQ(history.size(), 2u);
  ASSERT_TRUE(history[0] && history[1]);
  EXPECT_EQ(history[0]->cpus.at("cpu0").user, 2u);
  EXPECT_EQ(history[1]->cpus.at("cpu0").user, 1u);
  EXPECT_EQ(history[0]->ctxt, 10u);
}

TEST_F(CpuCollectorsTest, RegistersCpuMetrics) {
  CollectorSet set;
  cpu_.Register(set);
  // The readings come after Register, so the registered function must look at the collector's
  // history when it runs, not when it is registered.
  Reading("cpu0 1 0 0 1 0 0 0 0 0 0\n");
  Reading("cpu0 2 0 0 2 0 0 0 0 0 0\n");
  const CollectResult samples = set.Get("CpuMetrics").run();
  ASSERT_TRUE(samples.has_value());
  // Collecting does not use up the history: a second call without a new reading returns the same
  // samples.
  EXPECT_EQ(*samples, Collect());
}

}  // namespace
}  // namespace agent::collectors
