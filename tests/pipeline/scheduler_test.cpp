/*
 * Drives the scheduler on a hand-moved clock and checks when rows run, how samples are stamped,
 * what is logged and how the counters change. Timing tests start the rows through StartRows, move
 * the clock with AdvanceTo or Advance, and wait in real time until the sample log has received
 * enough. A thread must be asleep on the clock before the clock moves, which is why the helpers
 * wait for sleepers first. Tests of a single run call RunOnce on the test's own thread and need no
 * waiting. Times in the timing tests are offsets from start_, the second in which the rows
 * started.
 */
#include "pipeline/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "pipeline/history.h"
#include "support/call_count.h"
#include "support/fixed_random.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace agent::pipeline {
namespace {

using testing_support::CallCount;
using testing_support::FixedRandom;

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Real time, not the manual clock: it bounds how long a test waits for another thread before it
// fails.
constexpr auto kRealLimit = std::chrono::seconds(10);

// The send queue's stand-in: keeps every sample and lets a test wait for them.
class SampleLog {
 public:
  // The returned function keeps a pointer to this log and is called from row threads, so the log
  // must outlive whatever holds the sink.
  SampleSink Sink() {
    return [this](MetricValue sample) {
      std::lock_guard lock(mu_);
      samples_.push_back(std::move(sample));
      cv_.notify_all();
    };
  }
  // Succeeds on n samples or more, at once if they are already there, so a test that must rule out
  // extra samples also checks the contents afterwards.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kRealLimit, [&] { return samples_.size() >= n; });
  }
  // Returns a copy made under the lock, so a caller can walk it while rows go on appending.
  std::vector<MetricValue> Samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MetricValue> samples_;
};

MetricValue Sample(std::string metric) { return NewMetricValue(metric, kGauge, {}, 1); }

// The metric name is captured by value because the collector runs long after this call has
// returned. Each run yields one fresh sample.
Collector Producing(std::string name, std::string metric) {
  return Collector{name, [metric] { return CollectResult(std::vector{Sample(metric)}); }};
}

// Restarts one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa", at 0 and at 1.
size_t Occurrences(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

class SchedulerTest : public ::testing::Test {
 protected:
  // The delay is what the fixed random source hands out, so it has to be known before the
  // scheduler is built. Transfer is enabled here because rows do not run without it.
  explicit SchedulerTest(int64_t delay = 0) : random_(delay) {
    config_.Update([](GlobalConfig& c) {
      c.ip = "10.0.0.1";
      c.transfer.enabled = true;
    });
  }

  // Runs Collect as start-up does, through its 1-second pause; `sleepers` threads
  // (the history loops) already sleep on the clock.
  void StartRows(const CollectorTable& collector_table, int sleepers = 0) {
    // Collect blocks in its pause until the clock moves, so it needs a thread of its own. Waiting
    // for one sleeper more than were there before makes sure the pause has begun; an earlier
    // advance would be missed and the join would hang. start_ is read after the pause, so offset 0
    // is the moment the rows start.
    std::thread starter([&] { scheduler_.Collect(collector_table); });
    ASSERT_TRUE(clock_.WaitForSleepers(sleepers + 1));
    clock_.Advance(seconds(1));
    starter.join();
    start_ = UnixSeconds(clock_.Now());
  }

  // Moves the clock to `at` seconds after the rows started, once the row timer sleeps.
  void AdvanceTo(int64_t at) {
    // The step is relative to the present time: at offset 60, AdvanceTo(97) moves the clock 37
    // seconds. `at` must therefore not lie behind the clock. With several rows, one sleeper is
    // enough to pass this wait.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(seconds(start_ + at - UnixSeconds(clock_.Now())));
  }

  std::vector<int64_t> Timestamps() {
    std::vector<int64_t> out;
    for (const MetricValue& sample : samples_.Samples()) out.push_back(sample.timestamp - start_);
    return out;
  }

  testing_support::LogCapture logs_;
  ConfigStore config_;
  ManualClock clock_;
  FixedRandom random_;
  SampleLog samples_;
  SchedulerCounters counters_;
  // Declared after the objects it is built from, so it is destroyed before them; its sink points
  // into samples_.
  Scheduler scheduler_{config_, clock_, random_, samples_.Sink(), counters_};
  int64_t start_ = 0;
};

// --- timing of the rows --------------------------------------------------------

class FirstRunTest : public SchedulerTest, public ::testing::WithParamInterface<int64_t> {
 protected:
  FirstRunTest() : SchedulerTest(GetParam()) {}
};

TEST_P(FirstRunTest, PeriodSixtyFirstRunsSixtySecondsAfterItsRandomDelay) {
  const int64_t delay = GetParam();
  StartRows({CollectorRow{{Producing("CpuMetrics", "m")}, 60}});
  // The bound of the random draw is the row's period. With a delay of 37, nothing has come at 96,
  // the first sample comes at 97 and the second at 157: the delay shifts the whole grid, not just
  // the first run.
  EXPECT_THAT(random_.Bounds(), ElementsAre(60));

  AdvanceTo(60 + delay - 1);
  EXPECT_TRUE(samples_.Samples().empty());
  AdvanceTo(60 + delay);
  ASSERT_TRUE(samples_.WaitFor(1));
  EXPECT_THAT(Timestamps(), ElementsAre(60 + delay));
  EXPECT_EQ(samples_.Samples()[0].frequency, 60);

  AdvanceTo(120 + delay);
  ASSERT_TRUE(samples_.WaitFor(2));
  EXPECT_THAT(Timestamps(), ElementsAre(60 + delay, 120 + delay));
}

// No delay, one in between, and one a second short of the full period.
INSTANTIATE_TEST_SUITE_P(Delays, FirstRunTest, ::testing::Values(0, 37, 59));

TEST_F(SchedulerTest, PeriodOneStartsAtOnceAndTicksEverySecond) {
  StartRows({CollectorRow{{Producing("OpenFileNum", "m")}, 1}});
  EXPECT_THAT(random_.Bounds(), ElementsAre(1));
  for (int64_t second = 1; second <= 3; ++second) {
    AdvanceTo(second);
    ASSERT_TRUE(samples_.WaitFor(second));
  }
  EXPECT_THAT(Timestamps(), ElementsAre(1, 2, 3));
}

TEST_F(SchedulerTest, ARunStartedLateKeepsItsTicksSecond) {
  // Plain advances are used here because AdvanceTo moves in whole seconds. Rows start at .9 of
  // second 0, so tick 1 is due at 1.9 and tick 2 at 2.9. The 1.2 s step lands at 3.1 - 1 = 2.1,
  // yet the sample must carry 1, the second of its tick.
  clock_.Advance(milliseconds(900));  // the ticks fall at .9 of a second
  StartRows({CollectorRow{{Producing("CpuMetrics", "m")}, 1}});
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(milliseconds(1200));  // tick 1 is handled .2 s late, in the next second
  ASSERT_TRUE(samples_.WaitFor(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(milliseconds(800));  // tick 2 on time
  ASSERT_TRUE(samples_.WaitFor(2));
  EXPECT_THAT(Timestamps(), ElementsAre(1, 2));
}

TEST_F(SchedulerTest, TicksMissedDuringALongRunYieldOneImmediateRunThenTheGrid) {
  bool first = true;
  Collector slow{"DfMetrics", [&] {
                   // Only the first run moves the clock, from within the collector, so the row is
                   // busy rather than asleep while its ticks fall due.
                   if (std::exchange(first, false)) clock_.Advance(seconds(130));  // the run lasts 60..190
                   return CollectResult(std::vector{Sample("m")});
                 }};
  StartRows({CollectorRow{{slow}, 60}});

  AdvanceTo(60);
  ASSERT_TRUE(samples_.WaitFor(2));  // ticks 120 and 180 fell due: one is handled at 190
  // The long run keeps its starting second, 60, and the catch-up run is stamped 190, not 120 or
  // 180.
  EXPECT_THAT(Timestamps(), ElementsAre(60, 190));
  // Silence at 239 and a run at 240 show that the row returned to its grid of 60; counting from
  // the catch-up run would give 250.
  AdvanceTo(239);
  EXPECT_EQ(samples_.Samples().size(), 2u);
  AdvanceTo(240);
  ASSERT_TRUE(samples_.WaitFor(3));
  EXPECT_THAT(Timestamps(), ElementsAre(60, 190, 240));
}

class ShortPeriodTest : public SchedulerTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(ShortPeriodTest, PeriodBelowOneSecondRunsEverySixtySeconds) {
  // The replacement period of 60 is used throughout: as the bound of the delay, as the spacing of
  // the runs and as the frequency in the samples. Only the warning shows the configured value.
  StartRows({CollectorRow{{Producing("AgentRetry", "m")}, GetParam()}});
  EXPECT_THAT(random_.Bounds(), ElementsAre(60));
  EXPECT_EQ(Occurrences(logs_.Text(), "[WARN][cron][Collect] period " + std::to_string(GetParam()) +
                                          " of AgentRetry is below 1 second, running it every 60 seconds"),
            1u);

  AdvanceTo(59);
  EXPECT_TRUE(samples_.Samples().empty());
  AdvanceTo(60);
  ASSERT_TRUE(samples_.WaitFor(1));
  AdvanceTo(120);
  ASSERT_TRUE(samples_.WaitFor(2));
  EXPECT_THAT(Timestamps(), ElementsAre(60, 120));
  EXPECT_EQ(samples_.Samples()[0].frequency, 60);
}

INSTANTIATE_TEST_SUITE_P(Periods, ShortPeriodTest, ::testing::Values(0, -5));

TEST_F(SchedulerTest, ARowThatBlocksNeverDelaysAnother) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> stuck_runs{0};
  Collector stuck{"Top", [&] {
                    ++stuck_runs;
                    // Blocks in real time, so no movement of the clock can free this row; only the
                    // promise does.
                    released.wait();
                    return CollectResult(std::vector{Sample("stuck")});
                  }};
  StartRows({CollectorRow{{stuck}, 1}, CollectorRow{{Producing("MemMetrics", "mem")}, 1}});
  for (int64_t second = 1; second <= 3; ++second) {
    AdvanceTo(second);
    ASSERT_TRUE(samples_.WaitFor(second));  // one "mem" each second
  }
  EXPECT_EQ(stuck_runs, 1);
  release.set_value();
  // Three "mem" samples plus two "stuck" ones: the run begun at tick 1, and a single run standing
  // for ticks 2 and 3.
  ASSERT_TRUE(samples_.WaitFor(5));  // the stuck run, then one run at once for the ticks it missed
  EXPECT_EQ(stuck_runs, 2);
}

TEST_F(SchedulerTest, RowsRunIndependentlyAtTheirOwnPeriods) {
  StartRows({CollectorRow{{Producing("MemMetrics", "mem")}, 2}, CollectorRow{{Producing("Top", "top")}, 3}});
  EXPECT_THAT(random_.Bounds(), ElementsAre(2, 3));  // drawn in table order; FixedRandom(0) gives no delay
  for (int64_t second = 1; second <= 6; ++second) {
    AdvanceTo(second);
    // Integer division counts the ticks so far: at second 6 that is 3 for period 2 and 2 for
    // period 3, five in all. At second 1 it is 0 and the wait returns at once.
    const size_t due = static_cast<size_t>(second / 2 + second / 3);
    ASSERT_TRUE(samples_.WaitFor(due));
  }
  std::vector<std::string> order;
  for (const MetricValue& sample : samples_.Samples())
    order.push_back(sample.metric + "@" + std::to_string(sample.timestamp - start_));
  // Compared without order, since both rows fire at second 6 and either may deliver first.
  EXPECT_THAT(order, UnorderedElementsAreArray({"mem@2", "top@3", "mem@4", "mem@6", "top@6"}));
}

TEST_F(SchedulerTest, StopEndsTheInitialPauseAndStartsNothing) {
  int calls = 0;
  CollectorTable collector_table{CollectorRow{{Collector{"CpuMetrics",
                                                         [&] {
                                                           ++calls;
                                                           return CollectResult(std::vector<MetricValue>{});
                                                         }}},
                                              1}};
  std::thread starter([&] { scheduler_.Collect(collector_table); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  scheduler_.Stop();
  // Returns although the clock has not moved, so it was the stop that ended the pause. The later
  // advance of 10 seconds would bring out any row that had started after all.
  starter.join();
  clock_.Advance(seconds(10));
  EXPECT_EQ(clock_.Sleepers(), 0);
  EXPECT_EQ(calls, 0);
}

// --- transfer disabled ---------------------------------------------------------

TEST_F(SchedulerTest, TransferDisabledWarnsOnceAndRunsNoRowWhileHistoryRuns) {
  config_.Update([](GlobalConfig& c) { c.transfer.enabled = false; });
  CallCount cpu;
  History history(config_, clock_);
  history.Start({{RefreshPeriod::kEverySecond, [hook = cpu.Hook()](std::stop_token) {
                    hook();
                    return absl::OkStatus();
                  }}});
  // The history's four loops must be asleep first, so that StartRows can recognise the scheduler's
  // pause as the fifth sleeper.
  ASSERT_TRUE(clock_.WaitForSleepers(4));

  int calls = 0;
  StartRows({CollectorRow{{Collector{"CpuMetrics",
                                     [&] {
                                       ++calls;
                                       return CollectResult(std::vector{Sample("m")});
                                     }}},
                          1}},
            4);
  // Six sleeps are four first ones by the loops, the scheduler's pause, and the second sleep of
  // the 1-second loop. Without this wait the next advance could come before that loop sleeps
  // again, and the count of 5 below would not be certain.
  ASSERT_TRUE(clock_.WaitForSleepCalls(6));  // the 1-second loop slept again after the scheduler's pause
  for (int second = 1; second <= 3; ++second) ASSERT_TRUE(clock_.AdvanceAndSettle(seconds(1), 1));

  EXPECT_EQ(Occurrences(logs_.Text(), "[WARN][cron][Collect] transfer is disable\n"), 1u);
  // No delay was drawn, so the rows were not even set up.
  EXPECT_TRUE(random_.Bounds().empty());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(samples_.Samples().empty());
  EXPECT_EQ(counters_.built_in_samples.load(), 0);
  EXPECT_EQ(cpu.Calls(), 5);  // at once, after the scheduler's pause and on three more seconds
}

// --- one run -------------------------------------------------------------------

TEST_F(SchedulerTest, RunStampsAddressOneTimestampAndPeriodAndCountsLatency) {
  Collector slow{"PortMetrics", [&] {
                   clock_.Advance(seconds(5));
                   return CollectResult(std::vector{Sample("a"), Sample("b")});
                 }};
  Collector quick = Producing("ProcessStatus", "c");
  const int64_t t = UnixSeconds(clock_.Now());

  // The first collector moves the clock 5 seconds, yet all three samples carry t, because one
  // timestamp is taken for the whole run before any collector works. The latency of 5000 ms and
  // the upload time t + 5 belong to the end of the run.
  scheduler_.RunOnce({slow, quick}, 30);

  const auto samples = samples_.Samples();
  ASSERT_EQ(samples.size(), 3u);
  for (const MetricValue& sample : samples) {
    EXPECT_EQ(sample.endpoint, "10.0.0.1");
    EXPECT_EQ(sample.timestamp, t);
    EXPECT_EQ(sample.frequency, 30);
  }
  EXPECT_EQ(samples[0].metric + samples[1].metric + samples[2].metric, "abc");
  EXPECT_EQ(counters_.built_in_samples.load(), 3);
  EXPECT_EQ(counters_.current_latency_ms.load(), 5000);
  EXPECT_EQ(counters_.max_latency_ms.load(), 5000);
  EXPECT_EQ(counters_.last_upload_time.load(), t + 5);

  // A quicker run lowers the current latency only; the address is read again.
  config_.Update([](GlobalConfig& c) { c.ip = "10.0.0.2"; });
  // The clock already stands at t + 5, so this run begins at t + 35. The quick collector takes no
  // clock time, which makes its latency 0 while the maximum stays at 5000.
  clock_.Advance(seconds(30));
  scheduler_.RunOnce({quick}, 30);
  EXPECT_EQ(samples_.Samples().back().endpoint, "10.0.0.2");
  EXPECT_EQ(samples_.Samples().back().timestamp, t + 35);
  EXPECT_EQ(counters_.built_in_samples.load(), 4);
  EXPECT_EQ(counters_.current_latency_ms.load(), 0);
  EXPECT_EQ(counters_.max_latency_ms.load(), 5000);
  EXPECT_EQ(counters_.last_upload_time.load(), t + 35);
}

TEST_F(SchedulerTest, AddressChangeReachesTheNextTickOfARunningRow) {
  StartRows({CollectorRow{{Producing("NetMetrics", "m")}, 10}});
  AdvanceTo(10);
  ASSERT_TRUE(samples_.WaitFor(1));
  // Changed between two ticks without a restart: the sample already sent keeps the old address and
  // the next one carries the new.
  config_.Update([](GlobalConfig& c) { c.ip = "192.168.7.7"; });
  AdvanceTo(20);
  ASSERT_TRUE(samples_.WaitFor(2));
  EXPECT_EQ(samples_.Samples()[0].endpoint, "10.0.0.1");
  EXPECT_EQ(samples_.Samples()[1].endpoint, "192.168.7.7");
}

TEST_F(SchedulerTest, AbsentAndEmptyListsAreLoggedAndTheOthersStillGoOut) {
  Collector absent{"PortMetrics", [] { return CollectResult(); }};
  Collector empty{"Top", [] { return CollectResult(std::vector<MetricValue>{}); }};
  // A collector without a function is reported like one whose result is absent, with an error; an
  // empty list is only worth an info line. None of the three keeps the last collector from
  // running.
  Collector unset{"KernelLog", nullptr};
  Collector cpu{"CpuMetrics", [] {
                  return CollectResult(std::vector{NewMetricValue("sys.host.cpu.usage", kGauge, {"cpu=cpu0"}, 12.345)});
                }};

  scheduler_.RunOnce({absent, empty, unset, cpu}, 60);

  ASSERT_EQ(samples_.Samples().size(), 1u);
  EXPECT_EQ(samples_.Samples()[0].metric, "sys.host.cpu.usage");
  EXPECT_EQ(counters_.built_in_samples.load(), 1);
  const std::string text = logs_.Text();
  EXPECT_THAT(text, ::testing::HasSubstr("[ERROR][cron][collect] items is nil, func name: agent/funcs.PortMetrics\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("[ERROR][cron][collect] items is nil, func name: agent/funcs.KernelLog\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("[INFO][cron][collect] items length is 0, func name: agent/funcs.Top\n"));
  EXPECT_THAT(text,
              ::testing::HasSubstr("[DEBUG]采集指标打印 [Metric:\"sys.host.cpu.usage\" Tags:\"cpu=cpu0\" Value:12.3 "
                                   "MetricType:\"gauge\"]\n"));
}

TEST_F(SchedulerTest, RunWithNothingToReportLeavesLastUploadTime) {
  scheduler_.RunOnce({Collector{"Top", [] { return CollectResult(std::vector<MetricValue>{}); }}}, 60);
  // Still at its initial 0: an empty run does not count as an upload.
  EXPECT_EQ(counters_.last_upload_time.load(), 0);
  EXPECT_EQ(counters_.built_in_samples.load(), 0);
}

TEST_F(SchedulerTest, SamplesLineListsEachCollectorsSamplesBlankSeparated) {
  scheduler_.RunOnce({Collector{"MemMetrics",
                                [] {
                                  return CollectResult(std::vector{Sample("a"), Sample("b")});
                                }}},
                     60);
  // One line holds both samples of the collector, and a sample without tags has no Tags field at
  // all.
  EXPECT_THAT(logs_.Text(), ::testing::HasSubstr("[DEBUG]采集指标打印 [Metric:\"a\" Value:1 MetricType:\"gauge\" "
                                                 "Metric:\"b\" Value:1 MetricType:\"gauge\"]\n"));
}

}  // namespace
}  // namespace agent::pipeline
