/*
 * Keeps a wall time and a separate elapsed time that never runs backwards; sleep deadlines are
 * measured on the latter. One condition variable serves both sides: sleepers wait on it for time
 * to move, and tests wait on it for threads to start sleeping.
 */
#include "support/manual_clock.h"

namespace agent {

ManualClock::ManualClock(SysTime start) : now_(start) {}

Clock::SysTime ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::SteadyTime ManualClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_));
}

bool ManualClock::SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  const auto deadline = elapsed_ + d;
  ++sleepers_;
  ++sleep_calls_;
  cv_.notify_all();
  cv_.wait(lock, stop, [&] { return elapsed_ >= deadline; });
  --sleepers_;
  // A stop wins even when the deadline has been reached too.
  return !stop.stop_requested();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SysTime::duration>(d);
    elapsed_ += d;
  }
  cv_.notify_all();
}

void ManualClock::Set(SysTime t) {
  {
    std::lock_guard lock(mu_);
    const auto delta = t - now_;
    now_ = t;
    // From 100 s, a Set to 160 s adds 60 s and may wake sleepers; a Set back to 40 s changes the
    // wall time alone.
    if (delta > SysTime::duration::zero()) elapsed_ += delta;
  }
  cv_.notify_all();
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds real_limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, real_limit, [&] { return sleepers_ >= n; });
}

int64_t ManualClock::SleepCalls() const {
  std::lock_guard lock(mu_);
  return sleep_calls_;
}

bool ManualClock::WaitForSleepCalls(int64_t n, std::chrono::milliseconds real_limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, real_limit, [&] { return sleep_calls_ >= n; });
}

bool ManualClock::AdvanceAndSettle(std::chrono::nanoseconds d, int sleepers) {
  // Read before advancing, or a quick sleeper's new call would be missed. With 3 calls before and
  // 2 sleepers, it waits for call 5; the sleeper count alone could still include threads not yet
  // woken.
  const int64_t before = SleepCalls();
  Advance(d);
  return WaitForSleepCalls(before + sleepers) && WaitForSleepers(sleepers);
}

int ManualClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

}  // namespace agent
