/*
 * Runs one plugin periodically on its own thread. Loop sleeps to a tick, calls the run function
 * and computes the next tick from a fixed origin, so run durations never shift the grid.
 */
#include "plugins/plugin_scheduler.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/thread_name.h"
#include "log/log.h"

namespace agent::plugins {
namespace {

using std::chrono::seconds;

// Longest period taken as given (a hundred years); keeps time points from overflowing.
constexpr int64_t kLongestSeconds = int64_t{100} * 365 * 24 * 3600;

// False means stop. A deadline already past skips the sleep but still looks at the token, so a
// stop requested during a long run is noticed.
bool SleepUntil(Clock& clock, Clock::SteadyTime deadline, std::stop_token stop) {
  const auto left = deadline - clock.SteadyNow();
  if (left <= Clock::SteadyTime::duration::zero()) return !stop.stop_requested();
  return clock.SleepFor(left, stop);
}

// The first tick of the grid origin + k * period after `taken`.
Clock::SteadyTime NextTick(Clock::SteadyTime origin, seconds period, Clock::SteadyTime taken) {
  // With period 10 and a run taken at 10, the next tick is 20. If that run ends at 35, the next
  // starts at once, and 40 follows; 30 is dropped.
  return origin + period * ((taken - origin) / period + 1);
}

}  // namespace

PluginScheduler::PluginScheduler(MonitorItem plugin, RunFn run, Clock& clock, Random& random)
    : plugin_(std::move(plugin)), run_(std::move(run)), clock_(clock), random_(random) {}

// task_ is the last member, so it is destroyed, and joined, before the members that Loop uses.
PluginScheduler::~PluginScheduler() { Stop(); }

void PluginScheduler::Schedule() {
  started_ = true;
  task_ = NamedThread("plugin", [this, ended = ended_](std::stop_token stop) {
    Loop(stop);
    ended->store(true);
  });
}

void PluginScheduler::Stop() { task_.request_stop(); }

void PluginScheduler::Loop(std::stop_token stop) {
  // The lower bound of 1 keeps NextTick from dividing by zero.
  const int64_t frequency = std::clamp<int64_t>(plugin_.frequency, 1, kLongestSeconds);
  const int64_t offset = random_.Int(frequency);
  log::Infof("[plugins][Schedule] srcipt: {} , offset:{} second\n", plugin_.script_name, offset);
  if (!clock_.SleepFor(seconds(offset), stop)) return;
  const seconds period(frequency);
  const auto origin = clock_.SteadyNow();
  auto next = origin + period;
  while (SleepUntil(clock_, next, stop)) {
    const auto taken = clock_.SteadyNow();
    run_(plugin_);
    next = NextTick(origin, period, taken);
  }
}

}  // namespace agent::plugins
