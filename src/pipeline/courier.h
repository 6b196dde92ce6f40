// The courier: the plugin samples that go to the main service alone (text samples,
// and the run-status sample of a run killed for its time-out) are handed over here
// and sent by one thread, in the order they came, with the send queue's three tries:
// pauses of 0 to 4 and 0 to 29 seconds before the repeats, each repeat counted in
// the main service's retry counter. While the main service's back-off window is
// open (the send queue opens it) nothing is tried. What is not delivered goes to the
// resend store: numeric samples to resend.datadir, text samples to their own
// directory (TextResendDir), whose reader sends them back with StringUpdate; with
// resend.enabled false they are dropped with a WARN line.
//
// At the stop, what the courier still holds is stored (StoreAllAndStop), and what
// is handed over after it is stored at once.
//
// Threads: Hand*() from any task (the plugin tasks), never blocking on the network;
// one task, "courier", started by Start() and stopped by StoreAllAndStop() or the
// destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/random.h"
#include "core/config.h"
#include "metric/metric_value.h"
#include "pipeline/destinations.h"
#include "pipeline/resend_store.h"

namespace agent::pipeline {

class Courier {
 public:
  Courier(ConfigStore& config, Clock& clock, Random& random, Destination& main, ResendStore& store);
  ~Courier();
  Courier(const Courier&) = delete;
  Courier& operator=(const Courier&) = delete;

  // Starts the task; what was handed over before waits for it.
  void Start();
  void HandTexts(std::vector<StringMetricValue> samples);
  void HandToMain(std::vector<MetricValue> samples);
  // Stops the task and stores what is still held, waiting at most `limit` for a
  // delivery in progress (which, cut short by the stop, stores its parcel itself).
  void StoreAllAndStop(std::chrono::milliseconds limit);

  // Parcels handed over and not yet taken by the task.
  size_t Held() const;
  std::atomic<int64_t> deliveries_done{0};  // parcels delivered or stored by the task

 private:
  using Parcel = std::variant<std::vector<MetricValue>, std::vector<StringMetricValue>>;

  void Hand(Parcel parcel);
  void Run(std::stop_token stop);
  // Three tries, or the store while the window is open or after the third failure.
  void Deliver(const Parcel& parcel, std::stop_token stop);
  bool TryThreeTimes(const Parcel& parcel, std::stop_token stop);
  void Keep(const Parcel& parcel, const GlobalConfig& config);

  ConfigStore& config_;
  Clock& clock_;
  Random& random_;
  Destination& main_;
  ResendStore& store_;

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable_any idle_;
  std::deque<Parcel> parcels_;
  std::vector<Parcel> in_flight_;  // the parcel being delivered (one at most)
  bool stopped_ = false;           // hand-offs are stored at once
  std::jthread task_;              // last: stopped and joined first
};

}  // namespace agent::pipeline
