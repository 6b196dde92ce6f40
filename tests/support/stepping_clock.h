// A manual clock whose sleeps return at once, after running `on_sleep` and
// advancing by the time slept: a loop on it runs pass after pass without waiting.
// It remembers every sleep asked of it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "common/clock.h"
#include "support/manual_clock.h"

namespace agent::testing_support {

class SteppingClock : public ManualClock {
 public:
  using ManualClock::ManualClock;

  std::function<void()> on_sleep;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    if (stop.stop_requested()) return false;
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    if (on_sleep) on_sleep();
    Advance(d);
    return true;
  }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// A manual clock (sleepers wait for the test to advance it) that remembers every
// sleep asked of it.
class RecordingClock : public ManualClock {
 public:
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    return ManualClock::SleepFor(d, stop);
  }
  // The sleeps from the `from`-th on.
  std::vector<std::chrono::nanoseconds> Sleeps(size_t from = 0) const {
    std::lock_guard lock(mu_);
    return {sleeps_.begin() + static_cast<std::ptrdiff_t>(std::min(from, sleeps_.size())), sleeps_.end()};
  }
  int CountSleeps(std::chrono::nanoseconds d) const {
    int n = 0;
    for (auto s : Sleeps()) n += s == d;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace agent::testing_support
