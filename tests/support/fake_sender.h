// A sender of numeric batches that records every call and keeps what it accepts,
// in place of the transfer client.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "absl/status/status.h"
#include "rpc/transfer_client.h"

namespace agent::testing_support {

class FakeSender : public rpc::SampleSender {
 public:
  struct Call {
    bool gray;
    size_t size;
    int attempt;  // -1 for the gray service
  };

  // Whether a call fails, given its number (from 1) and its service.
  std::function<bool(int call, bool gray)> fails = [](int, bool) { return false; };
  // Runs after a failed call is recorded, outside the lock.
  std::function<void(int call)> on_failure = [](int) {};
  // Runs first in every call, outside the lock.
  std::function<void()> during_call;

  absl::Status Update(const std::vector<MetricValue>& samples, int attempt) override {
    return Record(false, samples, attempt);
  }
  absl::Status SendToGray(const std::vector<MetricValue>& samples) override { return Record(true, samples, -1); }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Every sample accepted, by either service, in the order of the calls.
  std::vector<MetricValue> Delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  std::vector<size_t> DeliveredSizes() const {
    std::lock_guard lock(mu_);
    return delivered_sizes_;
  }

 private:
  absl::Status Record(bool gray, const std::vector<MetricValue>& samples, int attempt) {
    if (during_call) during_call();
    std::unique_lock lock(mu_);
    calls_.push_back({gray, samples.size(), attempt});
    const int call = static_cast<int>(calls_.size());
    if (fails(call, gray)) {
      lock.unlock();
      on_failure(call);
      return absl::UnavailableError("transfer down");
    }
    delivered_sizes_.push_back(samples.size());
    delivered_.insert(delivered_.end(), samples.begin(), samples.end());
    return absl::OkStatus();
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<size_t> delivered_sizes_;
  std::vector<MetricValue> delivered_;
};

}  // namespace agent::testing_support
