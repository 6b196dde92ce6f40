#include "pipeline/history.h"

#include <algorithm>

#include "common/thread_name.h"
#include "pipeline/periods.h"

namespace agent::pipeline {

namespace {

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
      return config_.Get()->interval.net;
    });
  }));
  tasks_.push_back(NamedThread("hist-self", [this, hook = hooks.update_process_stat](std::stop_token stop) {
    Loop(clock_, stop, [&] {
      Call(hook, stop);
      return config_.Get()->interval.agent;
    });
  }));
  tasks_.push_back(NamedThread("hist-procs", [this, hook = hooks.update_common_process_stat](std::stop_token stop) {
    Loop(clock_, stop, [&] {
      Call(hook, stop);
      // Half the collection period; a period of 1 would halve to no pause at all and
      // spin, so the pause is at least 1 second.
      return std::max<int64_t>(1, config_.Get()->transfer.interval / 2);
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
