/*
 * Backs the process-wide clock with the standard system and steady clocks, and gives it a sleep
 * that a stop request cuts short.
 */
#include "common/clock.h"

#include <condition_variable>
#include <mutex>

namespace agent {
namespace {

class SystemClock : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (d <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so a spurious wake-up resumes the wait and only the
    // time-out or a stop ends it; the stop check then tells the two apart.
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

Clock& RealClock() {
  static auto* clock = new SystemClock;  // outlives every task, even during exit
  return *clock;
}

int64_t UnixSeconds(Clock::SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace agent
