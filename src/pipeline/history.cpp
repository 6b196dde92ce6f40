#include "pipeline/history.h"

#include <algorithm>
#include <iterator>

#include "common/thread_name.h"
#include "pipeline/periods.h"

namespace agent::pipeline {

History::History(ConfigStore& config, Clock& clock) : config_(config), clock_(clock) {}

History::~History() { Stop(); }

void History::Start(const std::vector<Refresh>& refreshes) {
  StartLoop("hist-net", RefreshPeriod::kNetInterval, refreshes);
  StartLoop("hist-self", RefreshPeriod::kAgentInterval, refreshes);
  StartLoop("hist-procs", RefreshPeriod::kHalfTransferInterval, refreshes);
  StartLoop("every-second", RefreshPeriod::kEverySecond, refreshes);
}

void History::StartLoop(const char* name, RefreshPeriod period, const std::vector<Refresh>& refreshes) {
  std::vector<Refresh> mine;
  std::ranges::copy_if(refreshes, std::back_inserter(mine), [&](const Refresh& r) { return r.period == period; });
  // A pass calls the functions as they stand: the one-second pass allocates nothing.
  tasks_.push_back(NamedThread(name, [this, period, mine = std::move(mine)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (const Refresh& refresh : mine)
        if (refresh.run) (void)refresh.run(stop);
      if (!clock_.SleepFor(Seconds(PauseSeconds(period)), stop)) return;
    }
  }));
}

int64_t History::PauseSeconds(RefreshPeriod period) const {
  switch (period) {
    case RefreshPeriod::kNetInterval:
      return config_.Get()->interval.net;
    case RefreshPeriod::kAgentInterval:
      return config_.Get()->interval.agent;
    case RefreshPeriod::kHalfTransferInterval:
      // Half the collection period; a period of 1 would halve to no pause at all and
      // spin, so the pause is at least 1 second.
      return std::max<int64_t>(1, config_.Get()->transfer.interval / 2);
    case RefreshPeriod::kEverySecond:
      break;
  }
  return 1;
}

void History::Stop() {
  for (auto& task : tasks_) task.request_stop();
  tasks_.clear();  // joins
}

}  // namespace agent::pipeline
