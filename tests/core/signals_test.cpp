#include "core/signals.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace agent {
namespace {

// Signals are raised on this thread, so each handler has run when raise returns.
TEST(Signals, ReloadSignalsAreServedUntilAStopSignal) {
  CatchReloadSignal();
  ASSERT_EQ(::raise(SIGHUP), 0);  // during start-up: kept for the wait, not the end of the process
  int reloads = 0;
  const int stop = WaitForStopSignal([&] { ::raise(++reloads < 3 ? SIGHUP : SIGQUIT); });
  EXPECT_EQ(stop, SIGQUIT);
  EXPECT_EQ(reloads, 3);
  for (int signo : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) ::signal(signo, SIG_DFL);
}

// A stop signal that comes before the wait (late in start-up) is kept for it.
TEST(Signals, StopSignalCaughtBeforeTheWaitEndsIt) {
  CatchStopSignals();
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(WaitForStopSignal(), SIGTERM);
  for (int signo : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) ::signal(signo, SIG_DFL);
}

// The task runs once when its time comes in the wait; a stop that is already waiting wins.
TEST(Signals, TheLaterTaskRunsOnceUnlessAStopComesFirst) {
  CatchStopSignals();
  int runs = 0;
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(WaitForStopSignal({}, {std::chrono::hours(1), [&] { ++runs; }}), SIGTERM);
  EXPECT_EQ(runs, 0);

  EXPECT_EQ(WaitForStopSignal({}, {std::chrono::milliseconds(0), [&] { ::raise(++runs == 1 ? SIGQUIT : SIGINT); }}),
            SIGQUIT);
  EXPECT_EQ(runs, 1);
  for (int signo : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) ::signal(signo, SIG_DFL);
}

}  // namespace
}  // namespace agent
