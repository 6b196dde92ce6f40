// Worker threads for short jobs that now and then block. A job goes to an idle
// worker; when none is idle a new worker starts for it, so a job never waits
// behind one that blocks. Workers beyond the `keep` longest-lived ones end when
// they find nothing to do, so the pool shrinks back after a burst.
//
// Threads: Run() from any thread. The destructor waits for the jobs that were
// handed in (queued ones included) and joins every worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace agent {

class WorkerPool {
 public:
  // `name` names every worker thread.
  WorkerPool(std::string name, size_t keep);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Run(std::function<void()> job);
  // Workers alive now (for statistics and tests).
  size_t Workers() const;

 private:
  using Worker = std::list<std::thread>::iterator;
  void Work(Worker self);
  // Joins the workers that have ended. Called under the lock.
  void ReapEnded();

  const std::string name_;
  const size_t keep_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable all_ended_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> workers_;
  std::list<std::thread> ended_;  // finished workers waiting to be joined
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace agent
