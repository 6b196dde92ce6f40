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

}  // namespace
}  // namespace agent
