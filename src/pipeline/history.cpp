#include "pipeline/history.h"

#include <algorithm>

#include "common/thread_name.h"
#include "pipeline/periods.h"

namespace agent::pipeline {

namespace {

// Accessors of the keys that set the loops' pauses (usable on const and mutable records).
constexpr auto kNetInterval = [](auto& config) -> auto& { return config.interval.net; };
constexpr auto kAgentInterval = [](auto& config) -> auto& { return config.interval.agent; };
constexpr auto kTransferInterval = [](auto& config) -> auto& { return config.transfer.interval; };

// The key's current value; when it is 0 or less, `fallback` is first written into
// the configuration record, where later readers of the key find it too.
template <class Key>
int64_t PeriodOrDefault(ConfigStore& config, Key key, int64_t fallback) {
  const int64_t configured = key(*config.Get());
  if (configured > 0) return configured;
  config.Update([&](GlobalConfig& record) {
    if (key(record) <= 0) key(record) = fallback;
  });
  return fallback;
}

void Call(const std::function<void()>& hook) {
  if (hook) hook();
}

void Call(const std::function<void(std::stop_token)>& hook, std::stop_token stop) {
  if (hook) hook(stop);
}

// Runs `pass` at once and then after each pause of the seconds it returns.
template <class Pass>
void Loop(Clock& clock, std::stop_token stop, Pass pass) {
  while (!stop.stop_requested()) {
    if (!clock.SleepFor(Seconds(pass()), stop)) return;
  }
}

}  // namespace

History::History(ConfigStore& config, Clock& clock) : config_(config), clock_(clock) {}

History::~History() { Stop(); }

void History::Start(HistoryHooks hooks) {
  tasks_.push_back(NamedThread("hist-net", [this, hook = hooks.update_if_stats](std::stop_token stop) {
    Loop(clock_, stop, [&] {
      Call(hook);
      return PeriodOrDefault(config_, kNetInterval, 60);
    });
  }));
  tasks_.push_back(NamedThread("hist-self", [this, hook = hooks.update_process_stat](std::stop_token stop) {
    Loop(clock_, stop, [&] {
      Call(hook, stop);
      return PeriodOrDefault(config_, kAgentInterval, 10);
    });
  }));
  tasks_.push_back(NamedThread("hist-procs", [this, hook = hooks.update_common_process_stat](std::stop_token stop) {
    Loop(clock_, stop, [&] {
      Call(hook, stop);
      // Half the collection period; a period of 1 would halve to no pause at all and
      // spin, so the pause is at least 1 second.
      return std::max<int64_t>(1, PeriodOrDefault(config_, kTransferInterval, 60) / 2);
    });
  }));
  if (hooks.collect_kernel_log) {
    tasks_.push_back(NamedThread("klog", [hook = hooks.collect_kernel_log, logdir = config_.Get()->log.logdir](
                                             std::stop_token stop) { hook(logdir, stop); }));
  }
  tasks_.push_back(NamedThread("every-second", [this, cpu = hooks.update_cpu_stat, disk = hooks.update_disk_stats,
                                                tick = hooks.every_second](std::stop_token stop) {
    Loop(clock_, stop, [&] {
      Call(cpu);
      Call(disk);
      Call(tick);
      return int64_t{1};
    });
  }));
}

void History::Stop() {
  for (auto& task : tasks_) task.request_stop();
  tasks_.clear();  // joins
}

}  // namespace agent::pipeline
