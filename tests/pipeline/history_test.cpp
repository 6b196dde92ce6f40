/*
 * Runs the periodic refresh loops on a recording manual clock and checks what they call and how
 * long they pause. There are four loops, one for each refresh period, and a refresh is run by the
 * loop of its period. Tests wait until all four sleep, which means the pass is over, and then
 * compare call counts, recorded sleeps and the configuration record. Time moves when a test
 * advances the clock, so the number of passes is exact.
 */
#include "pipeline/history.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/call_count.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/stepping_clock.h"

namespace agent::pipeline {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using testing_support::CallCount;

using testing_support::RecordingClock;

// Sleeps in whole seconds.
std::vector<int64_t> Seconds(const std::vector<std::chrono::nanoseconds>& sleeps) {
  // The cast cuts toward zero, so a pause shorter than a second would show up as 0.
  std::vector<int64_t> out;
  for (auto d : sleeps) out.push_back(std::chrono::duration_cast<seconds>(d).count());
  return out;
}

struct HistoryCase {
  int64_t net, agent, transfer;                 // configured
  int64_t want_net, want_agent, want_transfer;  // in the record after the first pass
  std::vector<int64_t> sleeps;                  // the loops' first pauses, any order
};

class HistoryTest : public ::testing::Test {
 protected:
  // A refresh of every period; the one-second pass has three, in this order.
  std::vector<Refresh> CountingRefreshes() {
    const auto counted = [](CallCount& count) {
      return [hook = count.Hook()](std::stop_token) {
        hook();
        return absl::OkStatus();
      };
    };
    const auto in_second_pass = [this](std::string name) {
      return [this, name](std::stop_token) {
        // The one-second loop appends here while the test thread reads the list, so both take mu_.
        std::lock_guard lock(mu_);
        second_loop_.push_back(name);
        return absl::OkStatus();
      };
    };
    return {{RefreshPeriod::kEverySecond, in_second_pass("cpu")},
            {RefreshPeriod::kNetInterval, counted(iface_)},
            {RefreshPeriod::kEverySecond, in_second_pass("disk")},
            {RefreshPeriod::kAgentInterval, counted(process_)},
            {RefreshPeriod::kHalfTransferInterval, counted(common_)},
            {RefreshPeriod::kEverySecond, in_second_pass("tick")}};
  }

  testing_support::LogCapture logs_;
  ConfigStore config_;
  RecordingClock clock_;
  CallCount iface_, process_, common_;
  std::mutex mu_;
  std::vector<std::string> second_loop_;
};

class HistoryPeriodsTest : public HistoryTest, public ::testing::WithParamInterface<HistoryCase> {};

TEST_P(HistoryPeriodsTest, FirstPassRunsAtOnceWritesDefaultsAndPausesByTheRecord) {
  const HistoryCase& c = GetParam();
  config_.Update([&](GlobalConfig& g) {
    g.interval.net = c.net;
    g.interval.agent = c.agent;
    g.transfer.interval = c.transfer;
  });
  {
    // The inner scope ends the History before the sleeper count is checked, so its destructor has
    // to stop the four loops without a call to Stop.
    History history(config_, clock_);
    history.Start(CountingRefreshes());
    ASSERT_TRUE(clock_.WaitForSleepers(4));

    EXPECT_THAT(Seconds(clock_.Sleeps()), UnorderedElementsAreArray(c.sleeps));
    const auto record = config_.Get();
    EXPECT_EQ(record->interval.net, c.want_net);
    EXPECT_EQ(record->interval.agent, c.want_agent);
    EXPECT_EQ(record->transfer.interval, c.want_transfer);
    EXPECT_EQ(iface_.Calls(), 1);
    EXPECT_EQ(process_.Calls(), 1);
    EXPECT_EQ(common_.Calls(), 1);
    // The lock is declared after the History and is therefore released before the destructor stops
    // the loops.
    std::lock_guard lock(mu_);
    EXPECT_THAT(second_loop_, ElementsAre("cpu", "disk", "tick"));
  }
  EXPECT_EQ(clock_.Sleepers(), 0);
}

// The pauses are net, agent, half of transfer, and one second. Half is an integer division with a
// floor of 1: 60 gives 30, 9 gives 4, and 1 gives 0, which becomes 1.
INSTANTIATE_TEST_SUITE_P(Periods, HistoryPeriodsTest,
                         ::testing::Values(HistoryCase{0, 0, 0, 60, 60, 60, {60, 60, 30, 1}},     // the defaults
                                           HistoryCase{-3, -1, -9, 60, 60, 60, {60, 60, 30, 1}},  // negatives too
                                           HistoryCase{5, 7, 1, 5, 7, 1, {5, 7, 1, 1}},  // 1/2 would be no pause: 1 s
                                           HistoryCase{5, 7, 9, 5, 7, 9, {5, 7, 4, 1}}),
                         [](const ::testing::TestParamInfo<HistoryCase>& info) {
                           // Test names may not contain a minus sign, so -3 becomes minus3.
                           const auto name = [](int64_t v) {
                             return (v < 0 ? "minus" : "") + std::to_string(v < 0 ? -v : v);
                           };
                           return "net" + name(info.param.net) + "_agent" + name(info.param.agent) + "_transfer" +
                                  name(info.param.transfer);
                         });

TEST_F(HistoryTest, PausesFollowTheCurrentRecordAndLoopsRepeat) {
  config_.Update([](GlobalConfig& g) {
    g.interval.net = 60;
    g.interval.agent = 60;
    g.transfer.interval = 120;
  });
  History history(config_, clock_);
  history.Start(CountingRefreshes());
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  EXPECT_THAT(Seconds(clock_.Sleeps()), UnorderedElementsAreArray({60, 60, 60, 1}));

  config_.Update([](GlobalConfig& g) {
    g.interval.net = 3;
    g.interval.agent = 0;
    g.transfer.interval = 8;
  });
  // The sixty seconds pass in one step, so the one-second loop makes one pass here, not sixty.
  ASSERT_TRUE(clock_.AdvanceAndSettle(seconds(60), 4));  // every loop wakes once
  // The first four pauses are left out. The new ones follow the changed record: net 3, agent 0
  // replaced by 60, half of 8, and the fixed second.
  EXPECT_THAT(Seconds(clock_.Sleeps(4)), UnorderedElementsAreArray({3, 60, 4, 1}));
  EXPECT_EQ(config_.Get()->interval.agent, 60) << "the record's default, as the self-metrics row has it";
  EXPECT_EQ(iface_.Calls(), 2);
  EXPECT_EQ(process_.Calls(), 2);
  EXPECT_EQ(common_.Calls(), 2);

  // The shortest of the other new pauses is 3 s, so one second wakes none of them.
  ASSERT_TRUE(clock_.AdvanceAndSettle(seconds(1), 1));  // only the 1-second loop
  EXPECT_EQ(iface_.Calls(), 2);
  std::lock_guard lock(mu_);
  // Three passes have run: at the start, after the 60 s step and after the last second.
  EXPECT_THAT(second_loop_, ElementsAre("cpu", "disk", "tick", "cpu", "disk", "tick", "cpu", "disk", "tick"));
}

TEST_F(HistoryTest, EveryLoopRunsWithoutRefreshesAndAnEmptyFunctionIsSkipped) {
  History history(config_, clock_);
  // Calling an empty std::function would throw, so the loop has to step over it. The other three
  // loops have nothing to run and still have to sleep.
  history.Start({{RefreshPeriod::kEverySecond, {}}});
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  history.Stop();
  EXPECT_EQ(clock_.Sleepers(), 0);
}

}  // namespace
}  // namespace agent::pipeline
