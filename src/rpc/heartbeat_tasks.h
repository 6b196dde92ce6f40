// The two periodic reports to the heartbeat service.
//
// Alive signals: one every heartbeat.alive_interval seconds (read once;
// Resolve() makes it at least 1), numbered from 1; after 518400 signals (a year at 60 s) the count
// starts again. A failed signal is not repeated and its number is not reused.
//
// Version report: tried every second until it succeeds, then twice more at
// 600-second intervals; the task then ends.
#pragma once

#include <cstdint>
#include <stop_token>

#include "common/clock.h"
#include "core/config.h"
#include "rpc/hbs_client.h"

namespace agent::rpc {

inline constexpr int64_t kAliveCountLimit = 518399;

// Runs until stopped. `start_count` lets a test begin near the yearly reset.
void UpdateHeartbeatAlive(HbsClient& client, ConfigStore& config, Clock& clock, std::stop_token stop,
                          int64_t start_count = 0);

// Runs until three reports have succeeded (or until stopped).
void ReportVersionTask(HbsClient& client, ConfigStore& config, Clock& clock, std::stop_token stop);

}  // namespace agent::rpc
