// A sender that records every call and keeps what it accepts, in place of the
// transfer client: numeric batches for either service, text samples for the main one.
#pragma once

#include <functional>
#include <mutex>
#include <type_traits>
#include <vector>

#include "absl/status/status.h"
#include "rpc/transfer_client.h"

namespace agent::testing_support {

class FakeSender : public rpc::SampleSender {
 public:
  struct Call {
    bool gray;
    size_t size;
    int attempt;        // -1 for the gray service and for text samples
    bool text = false;  // a StringUpdate call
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
  absl::Status StringUpdate(const std::vector<StringMetricValue>& samples) override {
    return Record(false, samples, -1);
  }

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
  // Every text sample accepted, in the order of the calls.
  std::vector<StringMetricValue> DeliveredTexts() const {
    std::lock_guard lock(mu_);
    return delivered_texts_;
  }

 private:
  template <class Sample>
  absl::Status Record(bool gray, const std::vector<Sample>& samples, int attempt) {
    constexpr bool kText = std::is_same_v<Sample, StringMetricValue>;
    if (during_call) during_call();
    std::unique_lock lock(mu_);
    calls_.push_back({gray, samples.size(), attempt, kText});
    const int call = static_cast<int>(calls_.size());
    if (fails(call, gray)) {
      lock.unlock();
      on_failure(call);
      return absl::UnavailableError("transfer down");
    }
    delivered_sizes_.push_back(samples.size());
    if constexpr (kText)
      delivered_texts_.insert(delivered_texts_.end(), samples.begin(), samples.end());
    else
      delivered_.insert(delivered_.end(), samples.begin(), samples.end());
    return absl::OkStatus();
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<size_t> delivered_sizes_;
  std::vector<MetricValue> delivered_;
  std::vector<StringMetricValue> delivered_texts_;
};

}  // namespace agent::testing_support
