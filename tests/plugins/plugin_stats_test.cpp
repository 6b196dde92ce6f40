// Plugin statistics and their gauge mirror: latencies measured on the clock, the
// maximum that only grows, failure counts, and a mirror that never spins.
#include "plugins/plugin_stats.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/plugin_test_util.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace agent::plugins {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

// Checks the figures PluginStats keeps per script list and the pass that copies them into
// Prometheus gauges. The clock moves only when a test advances it, so latencies and pauses come
// out as exact numbers without real waiting. GaugeMirrorTest shares one registry and gauge set
// among its helpers. The looping test runs the mirror on its own thread and counts the clock's
// sleep calls to know that a pass is over before it reads a gauge.
TEST(PluginStatsTest, EveryRunSetsTheCurrentLatencyAndTheMaximumOnlyGrows) {
  testing_support::LogCapture log;
  ManualClock clock;
  PluginStats stats(clock);
  struct Run {
    milliseconds took;
    int64_t current;
    int64_t max;
  };
  const std::vector<Run> runs{
      {milliseconds(250), 250, 250}, {milliseconds(100), 100, 250}, {milliseconds(400), 400, 400}};
  for (const Run& run : runs) {
    const auto start = clock.SteadyNow();
    // A run of 250.9 ms must be reported as 250; rounding to the nearest would give 251 and fail.
    clock.Advance(run.took + std::chrono::microseconds(900));  // truncated to whole milliseconds
    stats.UpdateLatency(start, "a.sh,lib.sh");
    EXPECT_THAT(stats.GetCurrentLatencyMap(), ElementsAre(Pair("a.sh,lib.sh", run.current)));
    EXPECT_THAT(stats.GetMaxLatencyMap(), ElementsAre(Pair("a.sh,lib.sh", run.max)));
  }
  EXPECT_TRUE(log.Contains("[scheduler][updateLatency] run plugin:a.sh,lib.sh, latency time:400"));
}

TEST(PluginStatsTest, FailuresCountFromZeroPerScriptList) {
  ManualClock clock;
  PluginStats stats(clock);
  EXPECT_THAT(stats.GetFailedNumMap(), IsEmpty());
  stats.UpdateFailedNum("a.sh");
  stats.UpdateFailedNum("a.sh");
  stats.UpdateFailedNum("b.sh");
  EXPECT_THAT(stats.GetFailedNumMap(), ElementsAre(Pair("a.sh", 2), Pair("b.sh", 1)));
}

class GaugeMirrorTest : public testing::Test {
 protected:
  double Gauge(const GaugeFamily& family, const std::string& script_name) const {
    return family.With({"plugin=" + script_name}).Value();
  }

  ManualClock clock_;
  PluginStats stats_{clock_};
  prometheus::Registry registry_;
  MirrorGauges gauges_{registry_};
  ConfigStore config_;
};

TEST_F(GaugeMirrorTest, OnePassCopiesTheThreeMapsWithPluginLabels) {
  const auto start = clock_.SteadyNow();
  clock_.Advance(milliseconds(30));
  stats_.UpdateLatency(start, "a.sh");
  stats_.UpdateFailedNum("a.sh");
  MirrorPluginStats(stats_, gauges_);
  EXPECT_EQ(Gauge(gauges_.plugin_current_latency, "a.sh"), 30);
  EXPECT_EQ(Gauge(gauges_.plugin_max_latency, "a.sh"), 30);
  EXPECT_EQ(Gauge(gauges_.plugin_fail_num, "a.sh"), 1);
}

TEST_F(GaugeMirrorTest, RunsAtOnceThenEveryIntervalAndNeverSpins) {
  struct Case {
    int64_t interval;
    seconds pause;
  };
  // Intervals of 0 and -3 must both turn into a 60 second pause, since used as they are they would
  // let the loop run without rest; 5 is taken as seconds.
  for (const Case c : {Case{0, seconds(60)}, Case{-3, seconds(60)}, Case{5, seconds(5)}}) {
    SCOPED_TRACE(c.interval);
    ManualClock clock;
    GlobalConfig config;
    config.heartbeat.interval = c.interval;
    config_.Publish(config);
    PluginStats stats(clock);
    stats.UpdateFailedNum("m.sh");
    // Declared last in the round, so its destructor requests the stop and joins before the clock
    // and stats it refers to go away.
    std::jthread mirror([&](std::stop_token stop) { PluginsToPrometheus(stats, gauges_, config_, clock, stop); });
    ASSERT_TRUE(clock.WaitForSleepCalls(1));
    EXPECT_EQ(Gauge(gauges_.plugin_fail_num, "m.sh"), 1);  // the first pass ran at once

    stats.UpdateFailedNum("m.sh");
    // One millisecond short of the pause the mirror must still be in its first sleep; the next
    // millisecond ends it.
    clock.Advance(c.pause - milliseconds(1));
    EXPECT_EQ(clock.SleepCalls(), 1);
    clock.Advance(milliseconds(1));
    ASSERT_TRUE(clock.WaitForSleepCalls(2));
    EXPECT_EQ(Gauge(gauges_.plugin_fail_num, "m.sh"), 2);
  }
}

}  // namespace
}  // namespace agent::plugins
