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

// What the plugins sent, batch by batch.
class SentSamples {
 public:
  SampleSenders Senders() {
    return {.update = [this](const std::vector<MetricValue>& s) { return Add(updates_, s); },
            .update_gray = [this](const std::vector<MetricValue>& s) { return Add(grays_, s); },
            .string_update = [this](const std::vector<StringMetricValue>& s) { return Add(strings_, s); }};
  }
  std::vector<std::vector<MetricValue>> Updates() const { return Get(updates_); }
  std::vector<std::vector<MetricValue>> Grays() const { return Get(grays_); }
  std::vector<std::vector<StringMetricValue>> Strings() const { return Get(strings_); }
  bool Nothing() const { return Updates().empty() && Grays().empty() && Strings().empty(); }

 private:
  template <class T>
  absl::Status Add(std::vector<T>& to, const T& batch) {
    std::lock_guard lock(mu_);
    to.push_back(batch);
    return absl::OkStatus();
  }
  template <class T>
  std::vector<T> Get(const std::vector<T>& from) const {
    std::lock_guard lock(mu_);
    return from;
  }

  mutable std::mutex mu_;
  std::vector<std::vector<MetricValue>> updates_;
  std::vector<std::vector<MetricValue>> grays_;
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
