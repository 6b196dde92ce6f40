// Delivery of samples to the transfer services. Each function makes exactly one
// call; retries, back-off and the resend store belong to the callers.
//
//   Update       numeric batch → main service, over a pooled connection
//   SendToGray   numeric batch → gray service, over a connection of its own
//   StringUpdate text samples  → main service, over a connection of its own
//
// Every request carries a fresh session id and the agent token; no logged body
// ever shows the token.
//
// Threads: the functions are called from many threads at once (the send queue,
// the resend readers, the courier, the HTTP handlers); they share only the pool,
// the name container and atomic counters.
#pragma once

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/config.h"
#include "discovery/name_container.h"
#include "metric/metric_value.h"
#include "rpc/counters.h"
#include "rpc/grpc_pool.h"

namespace agent::rpc {

// The three one-call uploads, as the destinations of pipeline/ use them.
class SampleSender {
 public:
  virtual ~SampleSender() = default;
  virtual absl::Status Update(const std::vector<MetricValue>& samples, int attempt) = 0;
  virtual absl::Status SendToGray(const std::vector<MetricValue>& samples) = 0;
  virtual absl::Status StringUpdate(const std::vector<StringMetricValue>& samples) = 0;
};

class TransferClient : public SampleSender {
 public:
  TransferClient(ConfigStore& config, const discovery::NameContainer& names, GrpcPool& pool, TransferCounters& counters,
                 ConnectionGauges* gauges = nullptr);

  // `attempt` (0, 1, 2) only decides whether the request body is logged (attempt 0).
  absl::Status Update(const std::vector<MetricValue>& samples, int attempt) override;
  absl::Status SendToGray(const std::vector<MetricValue>& samples) override;
  absl::Status StringUpdate(const std::vector<StringMetricValue>& samples) override;

 private:
  // transfer.addr when set, else one instance of `transferns`.
  absl::StatusOr<std::string> MainEndpoint(const GlobalConfig& config, const char* tag) const;

  ConfigStore& config_;
  const discovery::NameContainer& names_;
  GrpcPool& pool_;
  TransferCounters& counters_;
  ConnectionGauges* gauges_;
};

// The JSON log form of a Transfer reply: every key present.
std::string ReplyLogForm(int64_t total, int64_t invalid, int64_t latency, const std::string& message,
                         const std::string& session_id);

}  // namespace agent::rpc
