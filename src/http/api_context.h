// What the local HTTP API reads and calls, handed in by the agent as references
// and functions, so this folder depends on no owner of them.
//
// Threads: every member is used from many handler threads at once; the referenced
// objects are thread-safe (atomics, locked pools, the configuration store) and the
// functions must be too. Everything referenced outlives the HTTP servers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <prometheus/registry.h>

#include "collectors/disk_io.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "core/config.h"
#include "host/proc_stat.h"
#include "pipeline/scheduler.h"
#include "rpc/counters.h"
#include "rpc/grpc_pool.h"
#include "rpc/hbs_client.h"
#include "rpc/thirdpart.h"
#include "rpc/transfer_client.h"

namespace agent::http {

// Counters kept by the listeners, the push routes and the mini-host relay.
struct PushCounters {
  std::atomic<int64_t> third_part_failed_num{0};       // ThirdPartFailedNum
  std::atomic<int64_t> third_part_gray_failed_num{0};  // ThirdPartGrayFailedNum
  std::atomic<int64_t> refused_conns{0};               // connections beyond a listener's cap
};

// Script list -> figure, as the plugin statistics hand them out (copies).
using PluginFigures = std::map<std::string, int64_t>;

struct ApiContext {
  ConfigStore& config;
  Clock& clock;
  HostPaths paths;  // where the agent's own /proc/self is read
  prometheus::Registry& registry;

  // Upstream clients.
  rpc::TransferClient& transfer;
  rpc::ThirdPartUploader& thirdpart;
  rpc::HbsClient& hbs;

  // Pools and counters shown by the statistics.
  const rpc::GrpcPool& transfer_pool;
  const rpc::GrpcPool& hbs_pool;
  const rpc::TransferCounters& transfer_counters;
  const rpc::HbsCounters& hbs_counters;
  const rpc::ThirdPartCounters& thirdpart_counters;
  const rpc::ThirdPartCounters& thirdpart_gray_counters;
  const pipeline::SchedulerCounters& scheduler_counters;
  const std::atomic<int64_t>& resend_unmarshal_failed;  // UnmarshalFailedNum of the resend store
  PushCounters& push_counters;

  // Plugin statistics; empty functions read as empty maps and 0.
  std::function<PluginFigures()> plugin_latency{};
  std::function<PluginFigures()> plugin_max_latency{};
  std::function<PluginFigures()> plugin_failed{};
  std::function<int64_t()> plugin_samples{};  // PluginProcesNum

  // The two histories of "/api/cache"; empty functions read as empty histories.
  std::function<collectors::DiskStatsMap()> disk_stats{};
  std::function<std::vector<std::optional<host::ProcStat>>()> proc_stats{};

  // Lines the resend store removed unsent to keep within resend.maxsize; null reads as 0.
  const std::atomic<int64_t>* resend_maxsize_removed = nullptr;
};

}  // namespace agent::http
