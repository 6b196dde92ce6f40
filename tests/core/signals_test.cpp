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

}  // namespace
}  // namespace agent
