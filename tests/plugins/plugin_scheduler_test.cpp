// The task of one plugin on a manual clock: the random offset, the ticker, the
// tick remembered during a long run, and stopping.
#include "plugins/plugin_scheduler.h"

#include <chrono>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/plugin_test_util.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace agent::plugins {
namespace {

using std::chrono::seconds;
using testing::ElementsAre;

// Records when (seconds of manual time since the start) each run began.
class RunLog {
 public:
  explicit RunLog(ManualClock& clock) : clock_(clock), start_(clock.SteadyNow()) {}
  PluginScheduler::RunFn Fn(seconds first_run_takes = seconds(0)) {
    return [this, first_run_takes](const MonitorItem&) {
      std::lock_guard lock(mu_);
      starts_.push_back(std::chrono::duration_cast<seconds>(clock_.SteadyNow() - start_).count());
      if (starts_.size() == 1) clock_.Advance(first_run_takes);
    };
  }
  std::vector<int64_t> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  ManualClock& clock_;
  const Clock::SteadyTime start_;
  std::mutex mu_;
  std::vector<int64_t> starts_;
};

const MonitorItem kItem{.frequency = 10, .script_name = "x.sh"};

TEST(PluginSchedulerTest, FirstRunComesOffsetPlusFrequencyAfterTheStart) {
  testing_support::LogCapture log;
  ManualClock clock;
  testing_support::FixedRandom random(3);
  RunLog runs(clock);
  PluginScheduler scheduler(kItem, runs.Fn(), clock, random);
  scheduler.Schedule();
  ASSERT_TRUE(clock.WaitForSleepCalls(1));
  clock.Advance(seconds(3));  // the offset
  ASSERT_TRUE(clock.WaitForSleepCalls(2));
  clock.Advance(seconds(9));
  EXPECT_TRUE(runs.Starts().empty());
  clock.Advance(seconds(1));
  ASSERT_TRUE(clock.WaitForSleepCalls(3));
  clock.Advance(seconds(10));
  ASSERT_TRUE(clock.WaitForSleepCalls(4));
  EXPECT_THAT(runs.Starts(), ElementsAre(13, 23));
  EXPECT_TRUE(log.Contains("[plugins][Schedule] srcipt: x.sh , offset:3 second"));
}

TEST(PluginSchedulerTest, TickDueDuringALongRunIsHandledRightAfterItAndFurtherOnesDropped) {
  ManualClock clock;
  testing_support::FixedRandom random(0);
  RunLog runs(clock);
  PluginScheduler scheduler(kItem, runs.Fn(/*first_run_takes=*/seconds(25)), clock, random);
  scheduler.Schedule();
  ASSERT_TRUE(clock.WaitForSleepCalls(2));  // the zero offset, then the first tick
  clock.Advance(seconds(10));               // run at 10 lasts until 35: ticks 20 and 30 fall due
  ASSERT_TRUE(clock.WaitForSleepCalls(3));
  clock.Advance(seconds(5));
  ASSERT_TRUE(clock.WaitForSleepCalls(4));
  EXPECT_THAT(runs.Starts(), ElementsAre(10, 35, 40));
}

TEST(PluginSchedulerTest, StopEndsTheTaskAtItsWait) {
  ManualClock clock;
  testing_support::FixedRandom random(0);
  RunLog runs(clock);
  PluginScheduler scheduler(kItem, runs.Fn(), clock, random);
  EXPECT_TRUE(scheduler.Ended());  // never started
  scheduler.Schedule();
  ASSERT_TRUE(clock.WaitForSleepCalls(2));
  EXPECT_FALSE(scheduler.Ended());
  scheduler.Stop();
  EXPECT_TRUE(testing_support::Eventually([&] { return scheduler.Ended(); }));
  clock.Advance(seconds(100));
  EXPECT_TRUE(runs.Starts().empty());
}

}  // namespace
}  // namespace agent::plugins
