/*
 * Takes samples from producers into a bounded queue, gathers them into a current batch and swaps
 * that batch out for sending; what is not delivered is stored or dropped. The consumer and flush
 * tasks both end in SendData, which handles one batch at a time. Locks are taken in the order
 * send_mu_, queue_mu_, items_mu_, and the network calls hold only the first, so Put keeps working
 * meanwhile. StoreAllAndStop has to run before destruction if queued samples are to be kept, since
 * the destructor only stops and joins the tasks.
 */
#include "pipeline/send_queue.h"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "common/thread_name.h"
#include "log/log.h"
#include "pipeline/retry.h"

namespace agent::pipeline {

SendQueue::SendQueue(ConfigStore& config, Clock& clock, Random& random, Destinations& destinations, ResendStore& store)
    : config_(config), clock_(clock), random_(random), destinations_(destinations), store_(store) {
  capacity_ = static_cast<size_t>(config_.Get()->package.queuelen);
}

SendQueue::~SendQueue() {
  stop_.request_stop();
  {
    std::lock_guard lock(queue_mu_);
    // Set under queue_mu_ so that a producer cannot find the flag unset and then miss the
    // notification.
    stopping_ = true;
  }
  not_full_.notify_all();
  for (auto& task : tasks_) task.request_stop();
  tasks_.clear();
}

void SendQueue::Start() {
  const auto config = config_.Get();
  const int64_t flush = config->package.frequency;
  if (!config->resend.enabled)
    log::Info(
        "[cache][PackageDataTimer] resend.enabled is false: batches that cannot be delivered are dropped, "
        "nothing is kept on disk");
  tasks_.push_back(NamedThread("send", [this](std::stop_token stop) { RunConsumer(stop); }));
  tasks_.push_back(NamedThread(
      "send-flush", [this, flush](std::stop_token stop) { RunFlushTimer(stop, std::chrono::seconds(flush)); }));
}

bool SendQueue::Put(MetricValue sample) {
  std::unique_lock lock(queue_mu_);
  not_full_.wait(lock, stop_.get_token(), [&] { return stopping_ || unbounded_ || queue_.size() < capacity_; });
  // The wait also ends on the stop token without room having appeared, so the stop is tested
  // again. Once StoreAllAndStop has drained the queue, nothing can be added behind it.
  if (stopping_ || stop_.stop_requested()) return false;
  queue_.push_back(std::move(sample));
  if (queue_.size() >= wake_at_) not_empty_.notify_one();
  return true;
}

bool SendQueue::PutAll(std::vector<MetricValue> samples) {
  for (MetricValue& sample : samples)
    if (!Put(std::move(sample))) return false;
  return true;
}

void SendQueue::StopWaitingProducers() {
  {
    std::lock_guard lock(queue_mu_);
    // Unlike stopping_, this keeps Put accepting samples, so the queue may grow past capacity_.
    unbounded_ = true;
  }
  not_full_.notify_all();
}

size_t SendQueue::BatchSize() const { return static_cast<size_t>(std::max<int64_t>(config_.Get()->package.size, 1)); }

bool SendQueue::WaitForBatch(std::stop_token stop) {
  std::unique_lock lock(queue_mu_);
  // Producers wake the consumer only once the queue can complete the batch (or is
  // full), not at every sample.
  const size_t size = BatchSize(), batch = BatchLength();
  // With size 100 and 30 samples in the batch the consumer sleeps until 70 are queued; a capacity
  // of 50 lowers that to 50, since a full queue could never reach 70. A batch already at size
  // gives 0, raised to 1.
  wake_at_ = std::clamp<size_t>(size - std::min(size, batch), 1, capacity_);
  return not_empty_.wait(lock, stop, [&] { return stopping_ || queue_.size() >= wake_at_; }) && !stopping_;
}

size_t SendQueue::FillBatchLocked(size_t size) {
  // Moved under both locks, so a shutdown drain never misses a sample in between.
  std::lock_guard items_lock(items_mu_);
  // Worked out before the loop, which ends only when this same test is false.
  const bool moved = !queue_.empty() && items_.size() < size;
  while (!queue_.empty() && items_.size() < size) {
    items_.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (moved) not_full_.notify_all();
  return items_.size();
}

void SendQueue::RunConsumer(std::stop_token stop) {
  if (!clock_.SleepFor(std::chrono::seconds(random_.Int(10)), stop)) return;
  std::cout << "[cache][PackageDataTimer] start consumer data." << std::endl;
  while (WaitForBatch(stop)) {
    const size_t size = BatchSize();  // as configured now, a reload included
    std::unique_lock lock(queue_mu_);
    const size_t batch_length = FillBatchLocked(size);
    lock.unlock();
    // The batch can still fall short: if the flush task sends the 30 gathered samples while the
    // consumer waits for 70 more, the wake brings only 70 of 100, and the loop waits for the rest.
    if (batch_length >= size) SendData();
  }
}

void SendQueue::RunFlushTimer(std::stop_token stop, std::chrono::seconds period) {
  // The queue counts too, because samples below the wake threshold stay there and SendData fills
  // the batch from it. With both empty, req_count does not rise.
  while (clock_.SleepFor(period, stop))
    if (BatchLength() + QueueLength() > 0) SendData();
}

// Counts attempts, not batches: two failures followed by a success add 2 to failed_count and 1 to
// success_count. The pauses watch stop_, so a stop cuts them short whichever task is sending, and
// the caller then keeps the batch.
bool SendQueue::TryThreeTimes(const std::vector<MetricValue>& batch, Destination& destination) {
  const auto stop = stop_.get_token();
  ServiceWindow& window = destination.window;
  return SendWithRetries(
      destination.retries,
      [&](int64_t bound) { return clock_.SleepFor(std::chrono::seconds(random_.Int(bound)), stop); },
      [&](int attempt) {
        const absl::Status status = destination.Send(batch, attempt);
        if (status.ok()) ++window.success_count;
        return status;
      },
      [&](int attempt) {
        ++window.failed_count;
        if (destination.gray())
          log::Error("[grpc][sendData] sender to transfer gray failed, retry ", attempt);
        else
          log::Error("[cache][sendData] ReceiveData， sender to transfer failed, retry ", attempt);
        return !stop.stop_requested();
      });
}

void SendQueue::KeepUndelivered(const std::vector<MetricValue>& batch, const GlobalConfig& config,
                                const Destination& destination) {
  if (config.resend.enabled) {
    store_.Store(destination.ResendDir(config), batch);
    return;
  }
  log::Warnf("[cache][sendData] resend.enabled is false: {} samples not delivered to the {} service are dropped",
             batch.size(), destination.gray() ? "gray" : "transfer");
}

void SendQueue::SendTo(Destination& destination, const std::vector<MetricValue>& batch, int64_t now,
                       const GlobalConfig& config) {
  const ServiceWindow& window = destination.window;
  if (!window.IsOpen(now)) {
    if (!TryThreeTimes(batch, destination)) KeepUndelivered(batch, config, destination);
    return;
  }
  if (destination.gray()) {
    std::cout << fmt::format("===>[gray] reqNum: {}, success: {}, failed: {}, StartSleepTime: {}, sleep time: {}\n",
                             req_count.load(), window.success_count.load(), window.failed_count.load(),
                             window.start_sleep_time.load(), window.sleep_time.load())
              << std::flush;
  }
  KeepUndelivered(batch, config, destination);
}

void SendQueue::SendData() {
  std::unique_lock send_lock(send_mu_);
  // Read once send_mu_ is held, so waiting for another send does not age it.
  const int64_t now = UnixSeconds(clock_.Now());
  ++req_count;
  {
    std::lock_guard queue_lock(queue_mu_);
    FillBatchLocked(BatchSize());
    std::lock_guard lock(items_mu_);
    // The previous send cleared in_flight_, so the swap leaves items_ empty for the next batch
    // while this one goes out.
    in_flight_.swap(items_);
    items_.clear();
  }
  const auto config = config_.Get();
  // Reads in_flight_ without items_mu_: only the holder of send_mu_ changes it, and
  // StoreAllAndStop merely copies it.
  for (Destination* destination : destinations_.InForce(*config)) SendTo(*destination, in_flight_, now, *config);
  {
    std::lock_guard lock(items_mu_);
    in_flight_.clear();
  }
  send_lock.unlock();
  EvaluateWindows(now);
  ++sends_done;
}

void SendQueue::EvaluateWindows(int64_t now) {
  // One request is one SendData call, however many attempts or destinations it took. The counts
  // are reset only after both windows have been evaluated on them.
  if (req_count.load() < kWindowRequests) return;
  ServiceWindow* windows[] = {&destinations_.main().window, &destinations_.gray().window};
  for (ServiceWindow* window : windows) window->Evaluate(now);
  req_count = 0;
  for (ServiceWindow* window : windows) {
    window->success_count = 0;
    window->failed_count = 0;
  }
}

void SendQueue::StoreAllAndStop(std::chrono::milliseconds limit) {
  stop_.request_stop();
  for (auto& task : tasks_) task.request_stop();
  {
    std::lock_guard lock(queue_mu_);
    stopping_ = true;
  }
  not_full_.notify_all();
  not_empty_.notify_all();
  // A send in progress sees the stop, ends its pauses and stores its batch itself.
  const bool idle = send_mu_.try_lock_for(limit);
  std::vector<MetricValue> pending;
  {
    std::lock_guard queue_lock(queue_mu_);
    std::lock_guard items_lock(items_mu_);
    if (!idle) pending = in_flight_;  // still on the wire: keep a copy (at least once)
    // Oldest samples go first, as the batch was filled from the front of the queue. When idle,
    // in_flight_ is already empty, because SendData clears it before releasing send_mu_.
    pending.insert(pending.end(), items_.begin(), items_.end());
    items_.clear();
    pending.insert(pending.end(), queue_.begin(), queue_.end());
    queue_.clear();
  }
  const auto config = config_.Get();
  if (!pending.empty() && !config->resend.enabled) {
    log::Warnf("[cache][StoreAllAndStop] resend.enabled is false: {} samples not delivered are dropped",
               pending.size());
  } else if (!pending.empty()) {
    for (const Destination* destination : destinations_.InForce(*config))
      store_.Store(destination->ResendDir(*config), pending);
    log::Infof("[cache][StoreAllAndStop] stored {} samples for resending", pending.size());
  }
  if (idle) send_mu_.unlock();
}

size_t SendQueue::QueueLength() const {
  std::lock_guard lock(queue_mu_);
  return queue_.size();
}

size_t SendQueue::BatchLength() const {
  std::lock_guard lock(items_mu_);
  return items_.size();
}

}  // namespace agent::pipeline
