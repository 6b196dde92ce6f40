/*
 * Drives a courier against a fake sender, a temporary directory and clocks the test controls, and
 * checks where a parcel of samples ends up. A parcel gets up to three tries at the main service
 * with a drawn pause between them; what still fails goes to the resend files, or is dropped when
 * resending is off. Fixture tests go through Deliver, which waits for the count of finished
 * parcels before results are read. The last test builds its own courier on a clock that holds the
 * retry pause, so that the stop falls inside a delivery.
 */
#include "pipeline/courier.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/fake_sender.h"
#include "support/fixed_random.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/stepping_clock.h"
#include "support/temp_tree.h"

namespace agent::pipeline {
namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;
using testing_support::FakeSender;
using testing_support::FixedRandom;
using testing_support::LogCapture;
using testing_support::SteppingClock;

const std::vector<StringMetricValue> kTexts = {
    {.metric = "app.state", .endpoint = "10.0.0.1", .tags = "run=1", .value = "up", .timestamp = 1700000000}};
const std::vector<MetricValue> kTimeoutSample = {{.metric = "sys.host.plugin.timeout",
                                                  .endpoint = "10.0.0.1",
                                                  .tags = "plugin=p",
                                                  .value = 0,
                                                  .timestamp = 1700000000,
                                                  .frequency = 2}};

// Every line of every file of `dir`.
std::vector<std::string> StoredLines(const std::string& dir) {
  // The iterator gives files in no fixed order, so a caller that expects lines from several files
  // has to sort them.
  std::vector<std::string> lines;
  // The iterator's constructor throws for a missing directory, and there is none when nothing was
  // stored.
  if (!std::filesystem::exists(dir)) return lines;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

class CourierTest : public testing::Test {
 protected:
  // The members are built before this body runs, so the courier already exists when the
  // configuration is published.
  CourierTest() {
    GlobalConfig config;
    config.transfer.gray = "transfergray";  // the courier's samples never go there
    config.resend = {.enabled = true,
                     .splittime = 60,
                     .retentiontime = 86400,
                     .datadir = tree_.root() + "/data",
                     .datadirgray = tree_.root() + "/datagray"};
    config_.Publish(config);
  }
  std::string TextDir() const { return TextResendDir(*config_.Get()); }
  std::string MainDir() const { return config_.Get()->resend.datadir; }
  // Hands the parcels over to a started courier and waits until it has dealt with them.
  void Deliver(const std::function<void()>& hand, int64_t parcels) {
    courier_.Start();
    hand();
    // deliveries_done counts stored parcels as well as delivered ones, and must match exactly. A
    // failed ASSERT leaves this function, not the calling test.
    ASSERT_TRUE(Eventually([&] { return courier_.deliveries_done == parcels; }));
  }

  // Members are built in this order and destroyed in reverse: the courier goes first, while the
  // store, destinations and clock it was built with still exist.
  LogCapture logs_;
  testing_support::TempTree tree_;
  ConfigStore config_;
  SteppingClock clock_;
  FixedRandom random_{100};  // every pause as long as it can be: 4 s, then 29 s
  FakeSender sender_;
  rpc::TransferCounters counters_;
  Destinations destinations_{config_, sender_, counters_};
  ResendStore store_{config_, clock_};
  Courier courier_{config_, clock_, random_, destinations_.main(), store_};
};

TEST_F(CourierTest, TextsAndTheMainOnlySampleGetThreeTriesAtTheMainService) {
  sender_.fails = [](int call, bool) { return call <= 2; };  // the third try of the texts succeeds
  Deliver(
      [&] {
        courier_.HandTexts(kTexts);
        courier_.HandToMain(kTimeoutSample);
      },
      2);

  const auto calls = sender_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(calls[i].text && !calls[i].gray) << i;
  EXPECT_FALSE(calls[3].text || calls[3].gray);
  // The attempt number starts again at 0 for the next parcel, although the texts before it used
  // three.
  EXPECT_EQ(calls[3].attempt, 0);
  EXPECT_EQ(sender_.DeliveredTexts(), kTexts);
  EXPECT_EQ(sender_.Delivered(), kTimeoutSample);
  // The fixed 100 is cut to the largest value below the bound: 5 gives 4 s and 30 gives 29 s. The
  // sample succeeds at once and adds no pause.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{4s, 29s}));
  EXPECT_EQ(random_.Bounds(), (std::vector<int64_t>{5, 30}));
  // Two failed tries that were each followed by another one count as two retries.
  EXPECT_EQ(counters_.retry_num.load(), 2);
  EXPECT_EQ(counters_.gray_retry_num.load(), 0);
  EXPECT_TRUE(logs_.Contains("[ERROR][cache][courier] sender to transfer failed, retry 1\n"));
  EXPECT_TRUE(StoredLines(TextDir()).empty());
}

TEST_F(CourierTest, WhatFailsThreeTimesIsStoredTextsInTheirOwnDirectory) {
  sender_.fails = [](int, bool) { return true; };
  Deliver(
      [&] {
        courier_.HandTexts(kTexts);
        courier_.HandToMain(kTimeoutSample);
      },
      2);

  EXPECT_EQ(sender_.Calls().size(), 6u);
  EXPECT_EQ(StoredLines(TextDir()), std::vector<std::string>{json::Encode(kTexts[0])});
  EXPECT_EQ(StoredLines(MainDir()), std::vector<std::string>{json::Encode(kTimeoutSample[0])});
  // The configuration names a gray service, but the courier was given the main destination, so
  // nothing reaches the gray directory.
  EXPECT_TRUE(StoredLines(config_.Get()->resend.datadirgray).empty());
}

TEST_F(CourierTest, WhileTheMainWindowIsOpenNothingIsTriedAndEverythingStored) {
  ServiceWindow& window = destinations_.main().window;
  // The pause starts now and lasts 30 s. Without a try there is no retry pause that would move the
  // stepping clock past its end.
  window.start_sleep_time = UnixSeconds(clock_.Now());
  window.sleep_time = 30;
  Deliver([&] { courier_.HandTexts(kTexts); }, 1);

  EXPECT_TRUE(sender_.Calls().empty());
  EXPECT_EQ(StoredLines(TextDir()).size(), 1u);
  EXPECT_EQ(window.failed_count.load(), 0) << "the courier reads the window and never changes it";
}

TEST_F(CourierTest, WithResendOffWhatFailsIsDroppedWithAWarning) {
  config_.Update([](GlobalConfig& c) { c.resend.enabled = false; });
  sender_.fails = [](int, bool) { return true; };
  Deliver([&] { courier_.HandTexts(kTexts); }, 1);

  // Storing creates the directory, so its absence shows that nothing was written.
  EXPECT_FALSE(std::filesystem::exists(TextDir()));
  EXPECT_TRUE(logs_.Contains(
      "[WARN][cache][courier] resend.enabled is false: 1 samples not delivered to the transfer service are dropped"));
}

// At the stop: the parcel on the wire (cut short in its pause) stores itself, what
// waited is stored, and what comes afterwards is stored at once; each exactly once.
TEST(CourierStopTest, EverythingHeldAtTheStopAndHandedAfterItIsStoredOnce) {
  LogCapture logs;
  testing_support::TempTree tree;
  ConfigStore config;
  GlobalConfig values;
  values.resend = {.enabled = true, .splittime = 60, .retentiontime = 86400, .datadir = tree.root() + "/data"};
  config.Publish(values);
  ManualClock clock;  // the pause before the second try waits until the stop
  FixedRandom random(3);
  FakeSender sender;
  sender.fails = [](int, bool) { return true; };
  rpc::TransferCounters counters;
  Destinations destinations(config, sender, counters);
  ResendStore store(config, clock);
  Courier courier(config, clock, random, destinations.main(), store);

  courier.Start();
  courier.HandTexts(kTexts);
  // Once the clock has a sleeper the first try has failed, so the stop finds one delivery under
  // way and the next two parcels waiting behind it.
  ASSERT_TRUE(clock.WaitForSleepers(1)) << "the first parcel waits before its second try";
  std::vector<StringMetricValue> second = kTexts;
  second[0].tags = "run=2";
  courier.HandTexts(second);
  courier.HandToMain(kTimeoutSample);
  courier.StoreAllAndStop(5s);
  std::vector<StringMetricValue> third = kTexts;
  third[0].tags = "run=3";
  courier.HandTexts(third);

  std::vector<std::string> texts = StoredLines(TextResendDir(*config.Get()));
  // The test fixes which lines are stored, not the order in which they reach the disk.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts,
            (std::vector<std::string>{json::Encode(kTexts[0]), json::Encode(second[0]), json::Encode(third[0])}));
  EXPECT_EQ(StoredLines(values.resend.datadir), std::vector<std::string>{json::Encode(kTimeoutSample[0])});
  EXPECT_EQ(sender.Calls().size(), 1u) << "nothing is tried after the stop";
  // The count covers the two waiting parcels, run=2 and the timeout sample; the first stores
  // itself and run=3 comes after the stop.
  EXPECT_TRUE(logs.Contains("[cache][StoreAllAndStop] stored 2 plugin samples for resending"));
}

}  // namespace
}  // namespace agent::pipeline
