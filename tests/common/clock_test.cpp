/*
 * Checks that sleeps end at their deadline or on a stop request, that equal seeds give equal
 * numbers, and that host paths map under a chosen root. The clock tests put a thread to sleep and
 * steer it from the test thread.
 */
#include "common/clock.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/host_paths.h"
#include "common/random.h"
#include "support/manual_clock.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleepersWakeOnlyWhenTimeReachesTheirDeadline) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.SleepFor(300s));
    woke = true;
  });
  // Without this wait, the clock could advance before the sleep begins. The deadline would then be
  // 599 s, the last step would reach only 300 s, and join would hang.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(299s);
  EXPECT_FALSE(woke.load());
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(ManualClock, StopEndsASleepEarlyAndReportsIt) {
  ManualClock clock;
  std::jthread sleeper([&](std::stop_token stop) { EXPECT_FALSE(clock.SleepFor(1h, stop)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  sleeper.request_stop();
  sleeper.join();
}

TEST(RealClock, StopInterruptsASleep) {
  std::jthread sleeper([](std::stop_token stop) { EXPECT_FALSE(RealClock().SleepFor(1h, stop)); });
  // The request may come before the sleep has begun, so SleepFor must also notice a stop already
  // made.
  sleeper.request_stop();
  sleeper.join();  // returns at once, not after an hour
}

TEST(Random, SeededGeneratorsRepeatAndStayInRange) {
  auto a = NewSeededRandom(7), b = NewSeededRandom(7);
  for (int i = 0; i < 100; ++i) {
    const int64_t x = a->Int(10);
    EXPECT_EQ(x, b->Int(10));
    EXPECT_GE(x, 0);
    EXPECT_LT(x, 10);
  }
  // A bound of zero or less leaves no range to draw from and yields 0.
  EXPECT_EQ(a->Int(0), 0);
  EXPECT_EQ(a->Int(-5), 0);
}

TEST(HostPaths, MapHostFilesUnderTheRoot) {
  const HostPaths real = HostPaths::Real();
  EXPECT_EQ(real.Proc("stat"), "/proc/stat");
  EXPECT_EQ(real.Host("/sys/fs/cgroup"), "/sys/fs/cgroup");
  // The root's trailing slash must not be doubled in the joined paths.
  const HostPaths fake = HostPaths::UnderRoot("/tmp/tree/");
  EXPECT_EQ(fake.Proc("self/mounts"), "/tmp/tree/proc/self/mounts");
  EXPECT_EQ(fake.Etc("ssh/sshd_config"), "/tmp/tree/etc/ssh/sshd_config");
  EXPECT_EQ(fake.VarLog("messages"), "/tmp/tree/var/log/messages");
  EXPECT_EQ(fake.Host("/sys/fs/cgroup/memory"), "/tmp/tree/sys/fs/cgroup/memory");
}

}  // namespace
}  // namespace agent
