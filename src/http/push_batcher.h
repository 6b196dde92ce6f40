// Joins the pushes that arrive while an upstream call is in flight into the next
// call, so a burst of small pushes costs one call instead of one each. Every push
// still waits for, and is answered with, the result of the call that carried its
// samples. Pushes go out in arrival order and whole: a call carries pushes until
// `max_samples` would be passed (a single larger push goes alone).
//
// Threads: Submit() from any thread. One worker thread makes the calls and runs
// the callbacks. The destructor sends what is still queued before it returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"

namespace agent::http {

template <typename Sample>
class PushBatcher {
 public:
  using Send = std::function<absl::Status(const std::vector<Sample>&)>;
  using Done = std::function<void(const absl::Status&)>;

  PushBatcher(Send send, size_t max_samples)
      : send_(std::move(send)), max_samples_(max_samples), worker_([this](std::stop_token stop) { Run(stop); }) {}
  ~PushBatcher() {
    worker_.request_stop();
    worker_.join();
  }
  PushBatcher(const PushBatcher&) = delete;
  PushBatcher& operator=(const PushBatcher&) = delete;

  void Submit(std::vector<Sample> samples, Done done) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back({std::move(samples), std::move(done)});
    }
    wake_.notify_one();
  }

 private:
  struct Push {
    std::vector<Sample> samples;
    Done done;
  };

  void Run(std::stop_token stop) {
    for (;;) {
      std::vector<Push> batch;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, stop, [this] { return !queue_.empty(); });
        if (queue_.empty()) return;  // stopped with nothing left to send
        batch = TakeBatch();
      }
      Deliver(batch);
    }
  }

  // The oldest pushes that fit in one call (at least one). Called under the lock.
  std::vector<Push> TakeBatch() {
    std::vector<Push> batch;
    size_t samples = 0;
    while (!queue_.empty()) {
      const size_t next = queue_.front().samples.size();
      if (!batch.empty() && samples + next > max_samples_) break;
      samples += next;
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    return batch;
  }

  void Deliver(std::vector<Push>& batch) {
    absl::Status status;
    if (batch.size() == 1) {
      status = send_(batch.front().samples);
    } else {
      std::vector<Sample> joined;
      for (auto& push : batch) {
        joined.insert(joined.end(), std::make_move_iterator(push.samples.begin()),
                      std::make_move_iterator(push.samples.end()));
      }
      status = send_(joined);
    }
    for (auto& push : batch) push.done(status);
  }

  const Send send_;
  const size_t max_samples_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<Push> queue_;
  std::jthread worker_;  // last: starts after everything it uses exists
};

}  // namespace agent::http
