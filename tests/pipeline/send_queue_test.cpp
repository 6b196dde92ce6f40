/*
 * Drives a send queue from Put to its outcome. Samples are grouped into batches of package.size, a
 * consumer sends each batch to the main service and, if one is configured, the gray service, and
 * what cannot be delivered is stored on disk or dropped, as resend.enabled says. The sender is
 * faked and time is moved by hand, but the resend files are real. Sending runs on other threads
 * once Start is called, so tests poll with Eventually before they assert on counts. The backoff
 * window is also tested alone, with counts set by hand.
 */
#include "pipeline/send_queue.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/fake_sender.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace agent::pipeline {
namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;
using testing_support::LogCapture;

class ZeroRandom : public Random {
 public:
  int64_t Int(int64_t) override { return 0; }
};

using testing_support::FakeSender;

class SendQueueTest : public testing::Test {
 protected:
  // The members are constructed before this body runs, so whatever queue_ reads in its constructor
  // does not come from the settings published here. The directory carries the test's name to keep
  // tests apart, and it is removed but not created, so a test can check that nothing made it.
  SendQueueTest() {
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("send_queue_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    GlobalConfig config;
    config.package = {.size = 3, .frequency = 10, .queuelen = 100};
    config.resend = {.enabled = true,
                     .splittime = 60,
                     .retentiontime = 86400,
                     .datadir = (dir_ / "main").string(),
                     .datadirgray = (dir_ / "gray").string()};
    config_.Publish(config);
  }

  static MetricValue Sample(int i) { return {.metric = "m", .value = double(i), .timestamp = 1}; }
  std::vector<MetricValue> Batch(int n) {
    std::vector<MetricValue> batch;
    for (int i = 0; i < n; ++i) batch.push_back(Sample(i));
    return batch;
  }
  // Samples stored in a resend directory.
  size_t StoredIn(const std::string& sub) {
    // One non-empty line counts as one sample. A directory that was never made counts as zero,
    // since directory_iterator would throw on it.
    size_t lines = 0;
    if (!std::filesystem::exists(dir_ / sub)) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / sub)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) lines += !line.empty();
    }
    return lines;
  }
  void FillAndSend(int samples) {
    for (int i = 0; i < samples; ++i) ASSERT_TRUE(queue_.Put(Sample(i)));
  }
  // With package.size 1 and the queue started: one sample, one send.
  void SendOne() {
    // Waiting for the counter to rise by one finishes each sample before the next is put, so call,
    // retry and drop counts come out exact.
    const int64_t before = queue_.sends_done;
    ASSERT_TRUE(queue_.Put(Sample(0)));
    ASSERT_TRUE(Eventually([&] { return queue_.sends_done == before + 1; }));
  }
  void StartSendingOneByOne() {
    config_.Update([](GlobalConfig& c) { c.package.size = 1; });
    queue_.Start();
  }
  std::filesystem::path dir_;
  ConfigStore config_;
  ManualClock clock_;
  ZeroRandom random_;
  FakeSender sender_;
  rpc::TransferCounters counters_;
  ResendStore store_{config_, clock_};
  Destinations destinations_{config_, sender_, counters_};
  // Declared last and so destroyed first, while the objects it was given still exist.
  SendQueue queue_{config_, clock_, random_, destinations_, store_};
};

// Lengths grow 30, 60, 120, 300. The window opened at 1000 for 30 seconds is over at 1031, so
// failures then restart it with 60; 1092 lies past 1031 + 60 and gives 120. One success among 27
// failures sets both fields back to 0.
TEST(ServiceWindow, OpensOnlyAfterAFailureOnlyPeriodAndGrowsToFiveMinutes) {
  struct Step {
    int64_t failed, succeeded, now;
    int64_t start, length;
  };
  // Each evaluation follows the previous one on the same window.
  const Step steps[] = {
      {30, 0, 1000, 1000, 30},  // ten requests, every attempt failed
      {0, 0, 1010, 1000, 30},   // nothing failed: unchanged
      {3, 0, 1020, 1000, 30},   // window still running: unchanged
      {30, 0, 1031, 1031, 60},  // ran out, failures only: next step
      {30, 0, 1092, 1092, 120}, {30, 0, 1213, 1213, 300}, {30, 0, 1514, 1514, 300},  // 300 stays
      {0, 0, 2000, 1514, 300},  // no failure: the length is remembered
      {27, 1, 2001, 0, 0},      // one success clears it
      {27, 1, 2002, 0, 0},
  };
  ServiceWindow window;
  for (const auto& s : steps) {
    window.failed_count = s.failed;
    window.success_count = s.succeeded;
    window.Evaluate(s.now);
    EXPECT_EQ(window.start_sleep_time, s.start) << s.now;
    EXPECT_EQ(window.sleep_time, s.length) << s.now;
  }
}

// With size 3, seven samples make two batches and leave one queued; the eighth makes that two,
// still short of a batch. The flush after 10 seconds sends both in a third call.
TEST_F(SendQueueTest, BatchesAreSentBySizeAndByTimer) {
  queue_.Start();
  FillAndSend(7);
  ASSERT_TRUE(Eventually([&] { return sender_.Delivered().size() == 6; }));
  FillAndSend(1);
  EXPECT_EQ(queue_.QueueLength(), 2u) << "the consumer is not woken before the queue can complete a batch";
  EXPECT_EQ(queue_.BatchLength(), 0u);
  // The timer must already be asleep when the clock moves, or the advance would not count towards
  // its wait.
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the flush timer
  clock_.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return sender_.Delivered().size() == 8; }));
  EXPECT_EQ(sender_.Calls().size(), 3u) << "one call per batch, and one for the flush";
  for (const auto& call : sender_.Calls()) EXPECT_FALSE(call.gray) << "no gray service configured";
}

TEST_F(SendQueueTest, ThreeFailedAttemptsStoreTheBatchWhenResendIsEnabled) {
  sender_.fails = [](int, bool) { return true; };
  LogCapture logs;
  queue_.Start();
  FillAndSend(3);
  ASSERT_TRUE(Eventually([&] { return StoredIn("main") == 3; }));
  EXPECT_EQ(sender_.Calls().size(), 3u);
  // Three attempts are one first try and two retries. The log numbers attempts from 0, so the last
  // one reads 2.
  EXPECT_EQ(counters_.retry_num, 2);
  EXPECT_TRUE(logs.Contains("[ERROR][cache][sendData] ReceiveData， sender to transfer failed, retry  2\n"));

  config_.Update([](GlobalConfig& c) { c.resend.enabled = false; });
  FillAndSend(3);
  ASSERT_TRUE(Eventually([&] { return sender_.Calls().size() == 6u; }));
  // Six calls alone do not show that the batch has been dealt with after its last attempt, hence
  // this second wait before looking at the disk.
  ASSERT_TRUE(Eventually([&] { return queue_.BatchLength() == 0; }));
  EXPECT_EQ(StoredIn("main"), 3u) << "dropped when resend is off";
}

TEST_F(SendQueueTest, AnOpenWindowSkipsTheCallAndStoresOnlyWhenResendIsOn) {
  config_.Update([](GlobalConfig& c) { c.resend.enabled = false; });
  sender_.fails = [](int, bool) { return true; };
  LogCapture logs;
  StartSendingOneByOne();
  for (int i = 0; i < 10; ++i) SendOne();
  // Ten sends of three failing attempts give 30 failures and no success, which opens the first
  // window of 30 seconds.
  EXPECT_EQ(destinations_.main().window.sleep_time, 30);
  EXPECT_EQ(sender_.Calls().size(), 30u);
  EXPECT_EQ(StoredIn("main"), 0u);

  clock_.Advance(29s);
  SendOne();
  EXPECT_EQ(sender_.Calls().size(), 30u) << "no call inside the window";
  EXPECT_EQ(StoredIn("main"), 0u) << "resend is off: nothing on disk";
  // Ten batches dropped after failed attempts, plus the one dropped inside the window.
  EXPECT_EQ(logs.Count("[WARN][cache][sendData] resend.enabled is false: 1 samples not delivered to the transfer "
                       "service are dropped\n"),
            11u);
  config_.Update([](GlobalConfig& c) { c.resend.enabled = true; });
  SendOne();
  EXPECT_EQ(StoredIn("main"), 1u);
  // 29 + 1 seconds reaches the end of the window, so the next sample is sent again and succeeds at
  // the first attempt: 31 calls.
  clock_.Advance(1s);
  sender_.fails = [](int, bool) { return false; };
  SendOne();
  EXPECT_EQ(sender_.Calls().size(), 31u);
}

// An outage with resend off: neither the failed batches, nor the open window, nor
// the stop write a file; each drop is logged, and so is the choice at start.
TEST_F(SendQueueTest, WithResendOffNothingReachesTheDiskNotEvenAtTheStop) {
  config_.Update([](GlobalConfig& c) {
    c.resend.enabled = false;
    c.transfer.gray = "/services/gray";
  });
  sender_.fails = [](int, bool) { return true; };
  LogCapture logs;
  StartSendingOneByOne();
  for (int i = 0; i < 11; ++i) SendOne();
  EXPECT_GT(destinations_.main().window.sleep_time, 0);
  // A batch of 100 cannot fill, so the two samples are still in memory when the stop comes. They
  // may sit in the queue or in the batch, which is why the wait adds both lengths.
  config_.Update([](GlobalConfig& c) { c.package.size = 100; });
  FillAndSend(2);
  ASSERT_TRUE(Eventually([&] { return queue_.QueueLength() + queue_.BatchLength() == 2; }));
  queue_.StoreAllAndStop(50ms);
  EXPECT_FALSE(std::filesystem::exists(dir_)) << "no resend directory was even made";
  EXPECT_TRUE(
      logs.Contains("[INFO][cache][PackageDataTimer] resend.enabled is false: batches that cannot be "
                    "delivered are dropped, nothing is kept on disk\n"));
  EXPECT_EQ(logs.Count("samples not delivered to the gray service are dropped\n"), 11u);
  EXPECT_TRUE(
      logs.Contains("[WARN][cache][StoreAllAndStop] resend.enabled is false: 2 samples not delivered are "
                    "dropped\n"))
      << logs.Text();
}

TEST_F(SendQueueTest, GrayServiceHasItsOwnAttemptsWindowAndDirectory) {
  config_.Update([](GlobalConfig& c) { c.transfer.gray = "/services/gray"; });
  sender_.fails = [](int, bool gray) { return gray; };
  LogCapture logs;
  StartSendingOneByOne();
  for (int i = 0; i < 10; ++i) SendOne();
  EXPECT_EQ(destinations_.gray().window.sleep_time, 30);
  EXPECT_EQ(destinations_.main().window.sleep_time, 0);
  EXPECT_EQ(sender_.Delivered().size(), 10u);
  EXPECT_EQ(StoredIn("gray"), 10u);
  // Ten batches with two retries each; attempts at the main service are not counted here.
  EXPECT_EQ(counters_.gray_retry_num, 20);
  EXPECT_TRUE(logs.Contains("[ERROR][grpc][sendData] sender to transfer gray failed, retry  0\n"));
  SendOne();
  EXPECT_EQ(StoredIn("gray"), 11u) << "stored straight away inside the gray window";
}

TEST_F(SendQueueTest, AFullQueueMakesProducersWaitAndLosesNothing) {
  config_.Update([](GlobalConfig& c) {
    c.package.queuelen = 2;
    c.package.size = 1;
  });
  // Hides the fixture's queue_, whose capacity was fixed when it was constructed. FillAndSend and
  // SendOne would still use the hidden one, so this test calls Put itself.
  SendQueue queue_(config_, clock_, random_, destinations_, store_);  // capacity taken here
  std::atomic<int> put{0};
  std::jthread producer([&] {
    for (int i = 0; i < 50; ++i) put += queue_.Put(Sample(i));
  });
  // No consumer runs yet, so two samples fill the queue and the third Put blocks. Joining the
  // producer before Start would never return.
  ASSERT_TRUE(Eventually([&] { return queue_.QueueLength() == 2; }));
  EXPECT_LT(put.load(), 50);
  queue_.Start();
  producer.join();
  ASSERT_TRUE(Eventually([&] { return sender_.Delivered().size() == 50; }));
}

TEST_F(SendQueueTest, StopStoresTheQueueTheBatchAndTheSampleOnTheWire) {
  std::atomic<bool> release{false};
  sender_.during_call = [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  };
  queue_.Start();
  FillAndSend(3);  // becomes the batch on the wire
  // Both lengths at zero while the sender is held mean that the three samples are inside the
  // blocked call.
  ASSERT_TRUE(Eventually([&] { return queue_.QueueLength() == 0 && queue_.BatchLength() == 0; }));
  FillAndSend(5);  // waits in the queue: the consumer is busy with the send
  // The send cannot end within the 50 ms, so its three samples are written along with the five
  // queued ones, which makes 8.
  queue_.StoreAllAndStop(50ms);
  EXPECT_EQ(StoredIn("main"), 8u);
  release = true;
}

}  // namespace
}  // namespace agent::pipeline
