// Time seam: every period, time-out, back-off window and file age goes through a Clock,
// so tests can run a 300-second wait in microseconds with a manual clock (tests/support).
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace agent {

class Clock {
 public:
  using SysTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Wall-clock time (timestamps, file names, file ages).
  virtual SysTime Now() const = 0;
  // Monotonic time (latencies, deadlines).
  virtual SteadyTime SteadyNow() const = 0;
  // Sleeps for `d`, or less when `stop` is requested. Returns false when stopped.
  virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) = 0;
};

// The process-wide real clock.
Clock& RealClock();

// Unix seconds of a wall-clock time.
int64_t UnixSeconds(Clock::SysTime t);

}  // namespace agent
