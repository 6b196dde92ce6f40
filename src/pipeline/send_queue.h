// The send queue: collectors put samples on a bounded queue; one consumer, woken
// once the queue can complete a batch of package.size (not at every sample), moves
// them into the current batch and sends it; a flush task sends whatever has
// gathered every package.frequency seconds.
//
// Sending tries every destination in force (destinations.h: the transfer service,
// and the gray service while configured, each on its own terms) up to three times. A batch that failed three times goes to the resend
// store; while a back-off window is open (opened by a run of requests that all
// failed: 30, 60, 120, then 300 s) batches go there without a call. With
// resend.enabled false nothing is written to disk: such a batch is dropped with a
// WARN line.
//
// Differences from a plain lossy queue, on purpose:
//   - a sample the consumer has taken is never dropped: a full queue makes the
//     producers wait instead;
//   - at shutdown, the queue, the current batch and a batch still being sent are
//     written to the resend store (StoreAllAndStop), so a restart loses nothing
//     (with resend on).
//
// Besides the collector rows, the plugin runs put their numeric samples here.
//
// Threads: Put() from any task; one consumer and one flush task; one send at a
// time (send_mu_ is held for the whole send, retries and pauses included).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/random.h"
#include "core/config.h"
#include "metric/metric_value.h"
#include "pipeline/destinations.h"
#include "pipeline/resend_store.h"

namespace agent::pipeline {

class SendQueue {
 public:
  SendQueue(ConfigStore& config, Clock& clock, Random& random, Destinations& destinations, ResendStore& store);
  ~SendQueue();

  // Takes the flush period from the configuration and starts the consumer and the
  // flush task. (The capacity is taken when the queue is made.)
  void Start();
  // Puts one sample on the queue, waiting while it is full. False once stopping.
  bool Put(MetricValue sample);
  // Puts the samples in order; false (the rest not put) once stopping.
  bool PutAll(std::vector<MetricValue> samples);
  // Sends (or stores) the current batch and empties it.
  void SendData();
  // Stops both tasks and writes everything not yet delivered to the resend store
  // (drops it with a WARN when resend is off), waiting at most `limit` for a send
  // in progress.
  void StoreAllAndStop(std::chrono::milliseconds limit);
  // From now on Put() no longer waits for room: samples are kept whatever the
  // capacity, for StoreAllAndStop. Lets producers blocked on a full queue end.
  void StopWaitingProducers();

  // Samples on the queue, and those already moved into the next batch.
  size_t QueueLength() const;
  size_t BatchLength() const;

  std::atomic<int64_t> req_count{0};   // requests since the last window evaluation
  std::atomic<int64_t> sends_done{0};  // SendData calls finished since start

 private:
  void RunConsumer(std::stop_token stop);
  void RunFlushTimer(std::stop_token stop, std::chrono::seconds period);
  // package.size, at least 1.
  size_t BatchSize() const;
  // Waits until the queue can complete the batch (or is full); false once stopping.
  bool WaitForBatch(std::stop_token stop);
  // Moves queued samples into the batch until it holds `size`; the batch length.
  // queue_mu_ must be held.
  size_t FillBatchLocked(size_t size);
  // Up to three attempts; false when all failed (or the stop was requested).
  bool TryThreeTimes(const std::vector<MetricValue>& batch, Destination& destination);
  // Stores a batch that was not delivered, or drops it with a WARN when resend is off.
  void KeepUndelivered(const std::vector<MetricValue>& batch, const GlobalConfig& config,
                       const Destination& destination);
  // The batch to one destination: three tries, or straight to its store while its window is open.
  void SendTo(Destination& destination, const std::vector<MetricValue>& batch, int64_t now, const GlobalConfig& config);
  void EvaluateWindows(int64_t now);

  ConfigStore& config_;
  Clock& clock_;
  Random& random_;
  Destinations& destinations_;
  ResendStore& store_;

  mutable std::mutex queue_mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<MetricValue> queue_;
  size_t capacity_ = 1;
  bool stopping_ = false;
  bool unbounded_ = false;  // set on the way out: Put never waits again
  size_t wake_at_ = 1;      // queue length at which Put wakes the consumer

  std::timed_mutex send_mu_;            // one send at a time
  mutable std::mutex items_mu_;         // guards items_ and in_flight_
  std::vector<MetricValue> items_;      // the current batch
  std::vector<MetricValue> in_flight_;  // the batch being sent
  std::stop_source stop_;
  std::vector<std::jthread> tasks_;
};

}  // namespace agent::pipeline
