/*
 * Checks when the ticker calls its tick again: after one second of the clock while the tick
 * reports true, and otherwise on a new file, a wake or a stop. The loop runs on a second thread
 * while the test polls an atomic tick count. The clock's record of sleeps then tells a timed wait
 * from an idle one.
 */
#include "pipeline/resend_ticker.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/stepping_clock.h"
#include "support/temp_tree.h"

namespace agent::pipeline {
namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;
using testing_support::SteppingClock;
using testing_support::TempTree;

// A ticker on its own thread whose tick reports `busy` and counts the ticks.
struct RunningTicker {
  explicit RunningTicker(bool busy_at_first) : busy(busy_at_first) {}
  ~RunningTicker() { task.request_stop(); }

  void Start() {
    task = std::jthread([this](std::stop_token stop) { ticker.Run(stop); });
  }

  SteppingClock clock;
  std::atomic<bool> busy;
  std::atomic<int> ticks{0};
  ResendTicker ticker{clock, [this] {
                        ++ticks;
                        return busy.load();
                      }};
  // Must stay the last member: members are destroyed in reverse order, so the thread is joined
  // while the ticker, the counters and the clock it uses still exist.
  std::jthread task;
};

TEST(ResendTickerTest, WhileADirectoryMayHoldFilesItTicksEverySecondOfTheClock) {
  RunningTicker running(/*busy_at_first=*/true);
  running.Start();
  ASSERT_TRUE(Eventually([&] { return running.ticks.load() >= 5; }));
  running.busy = false;
  running.task.request_stop();
  running.task.join();
  for (auto sleep : running.clock.Sleeps()) EXPECT_EQ(sleep, 1s);
  // Five ticks have four gaps between them, hence at least four sleeps; the loop may have run
  // further before the stop.
  EXPECT_GE(running.clock.Sleeps().size(), 4u);
}

TEST(ResendTickerTest, AnIdleTickerTakesNoTimedSleepAndTicksAgainWhenAFileComesOrItIsWoken) {
  TempTree tree;
  std::filesystem::create_directories(tree / "data");
  RunningTicker running(/*busy_at_first=*/false);
  running.ticker.Watch(tree / "data");
  running.Start();
  // The first tick, and the one the watch's own wake brings; then it waits.
  ASSERT_TRUE(Eventually([&] { return running.ticks.load() >= 2; }));
  // Taken before the write, so that only a later tick can satisfy the next wait.
  const int settled = running.ticks.load();

  tree.Write("data/1700000000", "{}\n");
  ASSERT_TRUE(Eventually([&] { return running.ticks.load() > settled; })) << "a new file ends the idle wait";

  const int before_wake = running.ticks.load();
  running.ticker.Wake();
  ASSERT_TRUE(Eventually([&] { return running.ticks.load() > before_wake; })) << "a store's wake ends it too";
  EXPECT_TRUE(running.clock.Sleeps().empty()) << "an idle ticker sleeps on no timer";
}

TEST(ResendTickerTest, AStopEndsAnIdleWait) {
  RunningTicker running(/*busy_at_first=*/false);
  running.Start();
  ASSERT_TRUE(Eventually([&] { return running.ticks.load() >= 1; }));
  running.task.request_stop();
  running.task.join();  // returns: the stop woke the wait
  SUCCEED();
}

}  // namespace
}  // namespace agent::pipeline
