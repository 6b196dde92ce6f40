// The timer of the resend readers. While a directory may hold files, every reader
// is ticked once a second. While every directory is known to hold none, the ticker
// waits without a timer until a file may have come: the store wrote a batch or a
// reader was added (Wake), or the kernel reports a change in a watched directory
// (inotify). A directory that does not exist cannot be watched; the store that
// creates it wakes the ticker, and an idle ticker looks again every `idle_check`
// (a minute) for directories made by anyone else. So an idle agent pays no wake a
// second for its readers, and a file still reaches its reader within a second of
// being written by the agent or put in place by hand.
//
// Without inotify or an eventfd (descriptors exhausted) it ticks every second.
//
// Threads: Run() on one task (the "resend-tick" thread); Watch() and Wake() from any
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/fd.h"

namespace agent::pipeline {

class ResendTicker {
 public:
  // `tick` asks every reader for a pass; it returns true while some directory may
  // hold files (and the next tick must come a second later).
  ResendTicker(Clock& clock, std::function<bool()> tick,
               std::chrono::milliseconds idle_check = std::chrono::minutes(1));
  ResendTicker(const ResendTicker&) = delete;
  ResendTicker& operator=(const ResendTicker&) = delete;

  // Watches `dir` from the next idle wait on, and wakes the ticker.
  void Watch(const std::string& dir);
  // Ends an idle wait: something may have been written.
  void Wake();
  // Ticks until `stop`.
  void Run(std::stop_token stop);

 private:
  // Waits for a wake, a change in a watched directory or the idle check; false once stopped.
  bool WaitForChange(std::stop_token stop);
  // Adds a watch for every directory that exists now (an existing watch stays as it is).
  void ArmWatches();

  Clock& clock_;
  const std::function<bool()> tick_;
  const std::chrono::milliseconds idle_check_;
  Fd inotify_;
  Fd wake_;  // an eventfd
  std::mutex mu_;
  std::vector<std::string> dirs_;  // under mu_
};

}  // namespace agent::pipeline
