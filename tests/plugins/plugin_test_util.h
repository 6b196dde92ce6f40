// Helpers of the plugin tests: captured sends, a fixed random source and waits on
// real processes.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/random.h"
#include "metric/metric_value.h"
#include "plugins/plugin_runner.h"
#include "support/eventually.h"
#include "support/fixed_random.h"

namespace agent::testing_support {

// What the plugins handed over, batch by batch: to the send queue (Updates), to
// the main service alone (MainOnly), as text samples (Strings).
class SentSamples {
 public:
  SampleSenders Senders() {
    return {.queue = [this](std::vector<MetricValue> s) { Add(updates_, std::move(s)); },
            .main_only = [this](std::vector<MetricValue> s) { Add(main_only_, std::move(s)); },
            .texts = [this](std::vector<StringMetricValue> s) { Add(strings_, std::move(s)); }};
  }
  std::vector<std::vector<MetricValue>> Updates() const { return Get(updates_); }
  std::vector<std::vector<MetricValue>> MainOnly() const { return Get(main_only_); }
  std::vector<std::vector<StringMetricValue>> Strings() const { return Get(strings_); }
  bool Nothing() const { return Updates().empty() && MainOnly().empty() && Strings().empty(); }

 private:
  template <class T>
  void Add(std::vector<T>& to, T batch) {
    std::lock_guard lock(mu_);
    to.push_back(std::move(batch));
  }
  template <class T>
  std::vector<T> Get(const std::vector<T>& from) const {
    std::lock_guard lock(mu_);
    return from;
  }

  mutable std::mutex mu_;
  std::vector<std::vector<MetricValue>> updates_;
  std::vector<std::vector<MetricValue>> main_only_;
  std::vector<std::vector<StringMetricValue>> strings_;
};

// Gone, or a zombie waiting for whoever inherited it: either way no longer running.
inline bool ProcessEnded(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren == std::string::npos || text.compare(paren, 4, ") Z ") == 0;
}

}  // namespace agent::testing_support
