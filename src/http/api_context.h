// What the local HTTP API reads and calls, handed in by the agent as narrow
// functions and plain values, so this folder depends on no owner of them: the
// delivery calls behind the push routes (pipeline/destinations.h), the heartbeat calls of the
// bare-metal relay, the figures of the statistics and the histories of "/api/cache".
//
// Threads: every member is used from many handler threads at once; the bound
// functions must be thread-safe. Everything referenced outlives the HTTP servers.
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
#include "pipeline/destinations.h"
#include "rpc/hbs_client.h"
#include "rpc/thirdpart.h"

namespace agent::http {

// Counters kept by the listeners, the push routes and the bare-metal relay.
struct PushCounters {
  std::atomic<int64_t> third_part_failed_num{0};       // ThirdPartFailedNum
  std::atomic<int64_t> third_part_gray_failed_num{0};  // ThirdPartGrayFailedNum
  std::atomic<int64_t> refused_conns{0};               // connections beyond a listener's cap
};

// Script list -> figure, as the plugin statistics hand them out (copies).
using PluginFigures = std::map<std::string, int64_t>;

// The agent's own figures shown by "/api/stats", read together at one moment.
struct AgentFigures {
  struct Pool {
    int64_t created = 0;                                         // connections dialled so far
    std::map<std::string, size_t> connections;                   // address -> idle connections
    std::map<std::string, std::vector<std::string>> open_since;  // address -> their times, local
  };
  struct Uploads {
    int64_t success = 0;
    int64_t invalid_points = 0;
    int64_t current_latency = 0;
    int64_t max_latency = 0;
  };
  Pool transfer_pool;
  Pool hbs_pool;
  // Built-in collection.
  int64_t built_in_samples = 0;
  int64_t built_in_current_latency_ms = 0;
  int64_t built_in_max_latency_ms = 0;
  int64_t last_upload_time = 0;  // Unix s of the last row run that queued samples
  // Plugins.
  PluginFigures plugin_latency;
  PluginFigures plugin_max_latency;
  PluginFigures plugin_failed;
  int64_t plugin_samples = 0;
  // Delivery to the transfer service.
  int64_t transfer_success = 0;
  int64_t transfer_retries = 0;
  int64_t gray_retries = 0;
  int64_t transfer_current_latency = 0;
  int64_t transfer_max_latency = 0;
  // The resend store.
  int64_t resend_unmarshal_failed = 0;
  int64_t resend_maxsize_removed = 0;
  // The pass-through uploads.
  Uploads thirdpart;
  Uploads thirdpart_gray;
};

// The two histories of "/api/cache"; empty functions read as empty histories.
struct Histories {
  std::function<collectors::DiskStatsMap()> disk;
  std::function<std::vector<std::optional<host::ProcStat>>()> proc;
};

struct ApiContext {
  ConfigStore& config;
  Clock& clock;
  HostPaths paths;  // where the agent's own /proc/self is read
  PushCounters& push_counters;

  // Upstream: "/api/update", "/api/upload" and the bare-metal relay.
  pipeline::PushCalls delivery{};
  rpc::RelayCalls relay{};
  // Called after "/debug/transfer" or "/debug/zk" changed the record, so the names
  // are resolved from it at once; empty: nothing follows.
  std::function<void()> names_changed{};

  // What the statistics and "/api/cache" show; an empty `figures` reads as all zero.
  prometheus::Registry& registry;
  std::function<AgentFigures()> figures{};
  Histories histories{};
};

}  // namespace agent::http
