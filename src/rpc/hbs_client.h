// Calls to the heartbeat service: the host's plugins, watched processes and ports,
// the kernel-log rules, the numbered alive signal and the version report. Each makes
// one call on a pooled connection to the instance the hash ring picks for the
// agent's own address (also when asking on behalf of another host).
#pragma once

#include <functional>
#include <string>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "core/config.h"
#include "discovery/name_container.h"
#include "proto/kestrel3.pb.h"
#include "rpc/counters.h"
#include "rpc/grpc_pool.h"

namespace agent::rpc {

class HbsClient {
 public:
  HbsClient(ConfigStore& config, const discovery::NameContainer& names, GrpcPool& pool, HbsCounters& counters,
            Clock& clock, ConnectionGauges* gauges = nullptr);

  absl::StatusOr<kestrel3::MonitorItemsResponse> MinePlugins(const std::string& ip);
  absl::StatusOr<kestrel3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip);
  absl::StatusOr<kestrel3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count, const std::string& ip);
  absl::Status ReportVersion(const std::string& ip, const std::string& version);

 private:
  struct Call;
  // Takes a connection (logging `connect_error` on failure) and runs `call` on it.
  template <class Reply, class Invoke>
  absl::StatusOr<Reply> WithConnection(const char* function, Invoke&& call);

  ConfigStore& config_;
  const discovery::NameContainer& names_;
  GrpcPool& pool_;
  HbsCounters& counters_;
  Clock& clock_;
  ConnectionGauges* gauges_;
};

// The calls the bare-metal relay makes for the hosts behind it.
struct RelayCalls {
  std::function<absl::StatusOr<kestrel3::HeartbeatAliveResponse>(int64_t count, const std::string& ip)> alive;
  std::function<absl::StatusOr<kestrel3::MonitorItemsResponse>(const std::string& ip)> plugins;
  std::function<absl::StatusOr<kestrel3::KernelLogConfResponse>(const std::string& ip)> klog_keywords;
};
RelayCalls RelayCallsOf(HbsClient& client);

}  // namespace agent::rpc
