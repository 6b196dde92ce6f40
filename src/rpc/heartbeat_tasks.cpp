/*
 * Runs two timed loops on the heartbeat client: alive signals until stopped, and version reports
 * until enough have succeeded. Both sleep through the injected clock, and a sleep cut short by the
 * stop token is how a stop ends them.
 */
#include "rpc/heartbeat_tasks.h"

#include <chrono>

#include "core/command_line.h"
#include "log/log.h"

namespace agent::rpc {

using namespace std::chrono_literals;

void UpdateHeartbeatAlive(HbsClient& client, ConfigStore& config, Clock& clock, std::stop_token stop,
                          int64_t start_count) {
  const std::chrono::seconds interval(config.Get()->heartbeat.alive_interval);
  int64_t count = start_count;
  for (;;) {
    // Tested before the increment, so 518400 is still sent; the next pass finds 518400 > 518399,
    // resets to 0 and sends 1.
    if (count > kAliveCountLimit) {
      log::Info("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      count = 0;
    }
    if (!clock.SleepFor(interval, stop)) return;
    ++count;
    auto reply = client.MineHeartbeatAlive(count, config.Get()->ip);
    if (!reply.ok()) {
      log::Errorf("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count {}: {}", count, reply.status());
      continue;
    }
    log::Infof("[cron][UpdateHeartbeatAlive] Count {} alive signal got response, timestamp: {}, duration:{}\n",
               reply->count(), reply->timestamp(), std::chrono::nanoseconds(interval).count());
  }
}

void ReportVersionTask(HbsClient& client, ConfigStore& config, Clock& clock, std::stop_token stop) {
  int successes = 0;
  bool tick_pending = false;  // a tick that fell into the long sleep fires at once
  for (;;) {
    if (!tick_pending && !clock.SleepFor(1s, stop)) return;
    tick_pending = false;
    if (!client.ReportVersion(config.Get()->ip, kVersion).ok()) continue;
    if (!clock.SleepFor(600s, stop)) return;
    tick_pending = true;
    // Counted after the sleep, so the task ends 600 seconds after the third success.
    if (++successes > 2) {
      log::Info("[cron][ReportVersion] Report version success");
      return;
    }
  }
}

}  // namespace agent::rpc
