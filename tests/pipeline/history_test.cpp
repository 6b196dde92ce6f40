#include "pipeline/history.h"

#include <chrono>
#include <condition_variable>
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

constexpr auto kRealLimit = std::chrono::seconds(10);

using testing_support::RecordingClock;

// Sleeps in whole seconds.
std::vector<int64_t> Seconds(const std::vector<std::chrono::nanoseconds>& sleeps) {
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
  HistoryTest() {
    config_.Update([](GlobalConfig& c) { c.log.logdir = "/tmp/agent-logs"; });
  }

  HistoryHooks CountingHooks() {
    return {.update_if_stats = iface_.Hook(),
            .update_process_stat = [hook = process_.Hook()](std::stop_token) { hook(); },
            .update_common_process_stat = [hook = common_.Hook()](std::stop_token) { hook(); },
            .update_cpu_stat =
                [this] {
                  std::lock_guard lock(mu_);
                  second_loop_.push_back("cpu");
                },
            .update_disk_stats =
                [this] {
                  std::lock_guard lock(mu_);
                  second_loop_.push_back("disk");
                },
            .every_second =
                [this] {
                  std::lock_guard lock(mu_);
                  second_loop_.push_back("tick");
                },
            .collect_kernel_log =
                [this](const std::string& dir, std::stop_token stop) {
                  std::unique_lock lock(mu_);
                  klog_dirs_.push_back(dir);
                  klog_cv_.notify_all();
                  klog_cv_.wait(lock, stop, [] { return false; });
                  klog_stopped_ = true;
                }};
  }

  testing_support::LogCapture logs_;
  ConfigStore config_;
  RecordingClock clock_;
  CallCount iface_, process_, common_;
  std::mutex mu_;
  std::condition_variable_any klog_cv_;
  std::vector<std::string> second_loop_;
  std::vector<std::string> klog_dirs_;
  bool klog_stopped_ = false;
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
    History history(config_, clock_);
    history.Start(CountingHooks());
    ASSERT_TRUE(clock_.WaitForSleepers(4));

    EXPECT_THAT(Seconds(clock_.Sleeps()), UnorderedElementsAreArray(c.sleeps));
    const auto record = config_.Get();
    EXPECT_EQ(record->interval.net, c.want_net);
    EXPECT_EQ(record->interval.agent, c.want_agent);
    EXPECT_EQ(record->transfer.interval, c.want_transfer);
    EXPECT_EQ(iface_.Calls(), 1);
    EXPECT_EQ(process_.Calls(), 1);
    EXPECT_EQ(common_.Calls(), 1);
    std::unique_lock lock(mu_);
    EXPECT_THAT(second_loop_, ElementsAre("cpu", "disk", "tick"));
    ASSERT_TRUE(klog_cv_.wait_for(lock, kRealLimit, [&] { return !klog_dirs_.empty(); }));
    EXPECT_THAT(klog_dirs_, ElementsAre("/tmp/agent-logs"));
  }
  std::lock_guard lock(mu_);
  EXPECT_TRUE(klog_stopped_);
  EXPECT_EQ(clock_.Sleepers(), 0);
}

INSTANTIATE_TEST_SUITE_P(Periods, HistoryPeriodsTest,
                         ::testing::Values(HistoryCase{0, 0, 0, 60, 60, 60, {60, 60, 30, 1}},     // the defaults
                                           HistoryCase{-3, -1, -9, 60, 60, 60, {60, 60, 30, 1}},  // negatives too
                                           HistoryCase{5, 7, 1, 5, 7, 1, {5, 7, 1, 1}},  // 1/2 would be no pause: 1 s
                                           HistoryCase{5, 7, 9, 5, 7, 9, {5, 7, 4, 1}}),
                         [](const ::testing::TestParamInfo<HistoryCase>& info) {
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
  history.Start(CountingHooks());
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  EXPECT_THAT(Seconds(clock_.Sleeps()), UnorderedElementsAreArray({60, 60, 60, 1}));

  config_.Update([](GlobalConfig& g) {
    g.interval.net = 3;
    g.interval.agent = 0;
    g.transfer.interval = 8;
  });
  ASSERT_TRUE(clock_.AdvanceAndSettle(seconds(60), 4));  // every loop wakes once
  EXPECT_THAT(Seconds(clock_.Sleeps(4)), UnorderedElementsAreArray({3, 60, 4, 1}));
  EXPECT_EQ(config_.Get()->interval.agent, 60) << "the record's default, as the self-metrics row has it";
  EXPECT_EQ(iface_.Calls(), 2);
  EXPECT_EQ(process_.Calls(), 2);
  EXPECT_EQ(common_.Calls(), 2);

  ASSERT_TRUE(clock_.AdvanceAndSettle(seconds(1), 1));  // only the 1-second loop
  EXPECT_EQ(iface_.Calls(), 2);
  std::lock_guard lock(mu_);
  EXPECT_THAT(second_loop_, ElementsAre("cpu", "disk", "tick", "cpu", "disk", "tick", "cpu", "disk", "tick"));
}

TEST_F(HistoryTest, EmptyHooksAreSkipped) {
  History history(config_, clock_);
  history.Start({});
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  history.Stop();
  EXPECT_EQ(clock_.Sleepers(), 0);
}

}  // namespace
}  // namespace agent::pipeline
