// The clock of tests, benchmarks and fuzz targets: it moves only when advanced.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "common/clock.h"

namespace agent {

// A clock that only moves when a test advances it. Sleepers wake when the
// manual time reaches their deadline or when their stop token is set.
class ManualClock : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime(std::chrono::seconds(1700000000)));

  SysTime Now() const override;
  SteadyTime SteadyNow() const override;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override;

  void Advance(std::chrono::nanoseconds d);
  void Set(SysTime t);
  // Blocks (in real time, at most `real_limit`) until at least `n` threads sleep.
  bool WaitForSleepers(int n, std::chrono::milliseconds real_limit = std::chrono::seconds(10));
  int Sleepers() const;
  // SleepFor calls started so far, and a wait (real time, bounded) until `n` have started.
  int64_t SleepCalls() const;
  bool WaitForSleepCalls(int64_t n, std::chrono::milliseconds real_limit = std::chrono::seconds(10));
  // Advances, then waits until the woken sleepers have gone back to sleep (a task
  // loop has run one round): `sleepers` threads are expected to sleep again.
  bool AdvanceAndSettle(std::chrono::nanoseconds d, int sleepers = 1);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  SysTime now_;
  std::chrono::nanoseconds elapsed_{0};
  int sleepers_ = 0;
  int64_t sleep_calls_ = 0;
};

}  // namespace agent
