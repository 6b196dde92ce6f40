// Counters of the upstream calls, read by the self-statistics and the self-metrics.
#pragma once

#include <atomic>
#include <cstdint>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

namespace agent::rpc {

// Raises `max` to `value` when larger (a read and a store: statistics only).
inline void StoreMax(std::atomic<int64_t>& max, int64_t value) {
  if (value > max.load(std::memory_order_relaxed)) max.store(value, std::memory_order_relaxed);
}

struct TransferCounters {
  std::atomic<int64_t> success_num{0};      // samples accepted by successful Update calls
  std::atomic<int64_t> current_latency{0};  // Latency of the last successful Update reply
  std::atomic<int64_t> max_latency{0};
  std::atomic<int64_t> create_grpc_connections{0};
  std::atomic<int64_t> retry_num{0};       // repeated attempts against the main service
  std::atomic<int64_t> gray_retry_num{0};  // repeated attempts against the gray service
};

struct ThirdPartCounters {
  std::atomic<int64_t> success_num{0};
  std::atomic<int64_t> invalid_points{0};
  std::atomic<int64_t> current_latency{0};
  std::atomic<int64_t> max_latency{0};
};

struct HbsCounters {
  std::atomic<int64_t> create_grpc_connections{0};
};

// transfer_connections_create{connections="TransferCreate"} and
// heartbeat_connections_create{connections="HbsCreate"}: connections dialled so far.
class ConnectionGauges {
 public:
  explicit ConnectionGauges(prometheus::Registry& registry);
  void SetTransferCreate(int64_t count) { transfer_.Set(static_cast<double>(count)); }
  void SetHbsCreate(int64_t count) { hbs_.Set(static_cast<double>(count)); }

 private:
  prometheus::Gauge& transfer_;
  prometheus::Gauge& hbs_;
};

}  // namespace agent::rpc
