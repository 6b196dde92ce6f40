/*
 * Checks how the text of /proc/stat becomes a ProcStat and how that value is written out again.
 * The fixture tests go through ReadProcStat, which finds its file through a HostPaths rooted in a
 * fixture directory, while a short inline text goes straight to ParseProcStat. One parameterized
 * body runs over lines of 8, 10 and 11 columns; the remaining tests cover damaged columns, short
 * lines, a missing file and the two text forms.
 */
#include "host/proc_stat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace agent::host {
namespace {

using testing::ElementsAre;
using testing::Key;
using testing::Pair;

// Each name is a directory used as a host root, so "stat_8col" makes the read go to
// cpu/stat_8col/proc/stat below the fixtures.
HostPaths CpuFixture(const std::string& name) {
  return HostPaths::UnderRoot(std::string(AGENT_FIXTURES_DIR) + "/cpu/" + name);
}

struct Totals {
  uint64_t ctxt, processes, procs_running, procs_blocked;
};

struct StatCase {
  const char* fixture;
  CpuUsage cpu1;  // the second processor's line
  Totals totals;
  // gtest finds this by argument-dependent lookup and names the fixture in a failure instead of
  // dumping the bytes of the struct.
  friend void PrintTo(const StatCase& c, std::ostream* os) { *os << c.fixture; }
};

class ProcStatColumnsTest : public testing::TestWithParam<StatCase> {};

// Columns missing on older kernels stay 0; guest (column 9) is not in the total,
// guest_nice (10) and any later column are.
TEST_P(ProcStatColumnsTest, ParsesEveryCpuLineAndTheSchedulerTotals) {
  const auto stat = ReadProcStat(CpuFixture(GetParam().fixture));
  ASSERT_TRUE(stat.ok()) << stat.status();
  // The summary line "cpu" is kept under its own key beside the processors. ElementsAre also fails
  // on an extra key.
  EXPECT_THAT(stat->cpus, ElementsAre(Key("cpu"), Key("cpu0"), Key("cpu1")));
  EXPECT_EQ(stat->cpus.at("cpu1"), GetParam().cpu1) << stat->cpus.at("cpu1").ToString();
  EXPECT_EQ(stat->ctxt, GetParam().totals.ctxt);
  EXPECT_EQ(stat->processes, GetParam().totals.processes);
  EXPECT_EQ(stat->procs_running, GetParam().totals.procs_running);
  EXPECT_EQ(stat->procs_blocked, GetParam().totals.procs_blocked);
}

// The tenth number of each CpuUsage is the expected total, spelled as a sum: stat_10col leaves out
// its guest value 600 but adds the 200 after it, giving 413897, and stat_11col adds 4 more. The
// closing lambda makes the fixture name part of the test name, so it may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Kernels, ProcStatColumnsTest,
                         testing::Values(StatCase{"stat_8col",
                                                  {1123, 0, 849, 11313845, 2614, 0, 18, 0, 0,
                                                   1123 + 849 + 11313845 + 2614 + 18},
                                                  {1990473, 2915, 1, 0}},
                                         StatCase{"stat_10col",
                                                  {296131, 8, 21222, 75281, 476, 7, 367, 20205, 600,
                                                   296131 + 8 + 21222 + 75281 + 476 + 7 + 367 + 20205 + 200},
                                                  {5707486, 226873, 2, 1}},
                                         StatCase{"stat_11col",
                                                  {296131, 8, 21222, 75281, 476, 7, 367, 20205, 600,
                                                   296131 + 8 + 21222 + 75281 + 476 + 7 + 367 + 20205 + 200 + 4},
                                                  {5707486, 226873, 2, 1}}),
                         [](const auto& info) { return std::string(info.param.fixture); });

// Each bad column is logged and left out of its field and the total; the rest of the line is kept.
TEST(ProcStatTest, ValuesThatAreNotNumbers) {
  testing_support::LogCapture logs;
  const auto stat = ReadProcStat(CpuFixture("stat_bad_column"));
  ASSERT_TRUE(stat.ok());
  const CpuUsage& cpu0 = stat->cpus.at("cpu0");
  EXPECT_EQ(cpu0.nice, 0u);
  EXPECT_EQ(cpu0.total, 293788u + 20636 + 79824 + 169 + 5 + 123 + 19083 + 100);
  const CpuUsage& cpu1 = stat->cpus.at("cpu1");  // guest "-600": unsigned only
  EXPECT_EQ(cpu1.guest, 0u);
  // Equal to the total of the intact stat_10col line, 413897: losing guest costs nothing because
  // guest is not summed.
  EXPECT_EQ(cpu1.total, 296131u + 8 + 21222 + 75281 + 476 + 7 + 367 + 20205 + 200);
  EXPECT_EQ(stat->procs_running, 0u);  // "many"
  EXPECT_EQ(stat->procs_blocked, 1u);
  EXPECT_TRUE(logs.Contains("[WARN][funcs][parseCpuFields] parse \"x9\": invalid syntax\n"));
  EXPECT_TRUE(logs.Contains("[WARN][funcs][parseCpuFields] parse \"-600\": invalid syntax\n"));
}

TEST(ProcStatTest, ShortAndUnknownLinesAreIgnored) {
  // A "cpu" or "ctxt" without a value and the unknown "intr" leave no trace, but two columns are
  // enough for cpu7: total 1 + 2 = 3.
  const ProcStat stat = ParseProcStat("cpu\n\ncpu7 1 2\nintr 5 6\nctxt\nprocesses 9\n");
  EXPECT_THAT(stat.cpus, ElementsAre(Pair("cpu7", CpuUsage{.user = 1, .nice = 2, .total = 3})));
  EXPECT_EQ(stat.ctxt, 0u);
  EXPECT_EQ(stat.processes, 9u);
}

TEST(ProcStatTest, MissingFileGivesTheReadError) {
  const auto stat = ReadProcStat(HostPaths::UnderRoot("/nonexistent-root"));
  EXPECT_EQ(stat.status().message(), "open /nonexistent-root/proc/stat: no such file or directory");
}

TEST(ProcStatTest, TextForms) {
  // The total is 1 + 2 + ... + 8 = 36, without the guest value 9. Different numbers in each field
  // make a swapped pair show up.
  ProcStat stat{.cpus = {{"cpu0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 36}}},
                .ctxt = 1,
                .processes = 2,
                .procs_running = 3,
                .procs_blocked = 4};
  EXPECT_EQ(stat.ToString(),
            "{Cpus:map[cpu0:{User:1, Nice:2, System:3, Idle:4, Iowait:5, Irq:6, SoftIrq:7, Steal:8, Guest:9, "
            "Total:36}], Ctxt:1, Processes:2, ProcsRunning:3, ProcsBlocking:4}");
  EXPECT_EQ(json::Encode(stat),
            R"({"Cpus":{"cpu0":{"User":1,"Nice":2,"System":3,"Idle":4,"Iowait":5,"Irq":6,"SoftIrq":7,"Steal":8,)"
            R"("Guest":9,"Total":36}},"Ctxt":1,"Processes":2,"ProcsRunning":3,"ProcsBlocked":4})");
}

}  // namespace
}  // namespace agent::host
