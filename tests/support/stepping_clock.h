// A manual clock whose sleeps return at once, after running `on_sleep` and
// advancing by the time slept: a loop on it runs pass after pass without waiting.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "common/clock.h"
#include "support/manual_clock.h"

namespace agent::testing_support {

class SteppingClock : public ManualClock {
 public:
  std::function<void()> on_sleep;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    if (stop.stop_requested()) return false;
    if (on_sleep) on_sleep();
    Advance(d);
    return true;
  }
};

}  // namespace agent::testing_support
