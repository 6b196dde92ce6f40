/*
 * Runs queued jobs on threads started on demand. Run() queues a job and wakes a worker or starts
 * one; Work() drains the queue, then waits or moves its own thread to ended_, where Run() or the
 * destructor joins it. All shared state is guarded by mu_, which is released while a job runs.
 */
#include "common/worker_pool.h"
#include "common/thread_name.h"

#include <utility>

namespace agent {

WorkerPool::WorkerPool(std::string name, size_t keep) : name_(std::move(name)), keep_(keep) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_.notify_all();
  all_ended_.wait(lock, [this] { return workers_.empty(); });
  ReapEnded();
}

void WorkerPool::Run(std::function<void()> job) {
  std::lock_guard lock(mu_);
  ReapEnded();
  jobs_.push_back(std::move(job));
  // A notified worker still counts as idle until it wakes, hence the comparison with the queue:
  // with one idle worker and two quick calls, the second finds 1 < 2 and starts a thread.
  if (idle_ >= jobs_.size()) {
    work_.notify_one();
    return;
  }
  workers_.emplace_front();
  // The new thread blocks on mu_ in Work() until Run() returns, so *self is assigned before it can
  // be spliced.
  const Worker self = workers_.begin();
  *self = std::thread([this, self] {
    NameThisThread(name_);
    Work(self);
  });
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void WorkerPool::ReapEnded() {
  for (auto& worker : ended_) worker.join();  // each has left Work() or is about to
  ended_.clear();
}

void WorkerPool::Work(Worker self) {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    // The oldest workers sit at the back of the list: they are the ones kept.
    const bool kept = static_cast<size_t>(std::distance(self, workers_.end())) <= keep_;
    // With keep_ 2 and three workers, the newest is at distance 3 and ends.
    if (stopping_ || !kept) break;
    ++idle_;
    work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
  }
  ended_.splice(ended_.end(), workers_, self);
  if (workers_.empty()) all_ended_.notify_all();
}

}  // namespace agent
