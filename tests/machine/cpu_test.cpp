// CPU shares read from this machine's /proc/stat over a real second.
#include "collectors/cpu.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "core/config.h"

namespace agent::collectors {
namespace {

// Keeps one allowed processor busy until destroyed; the processor is chosen from
// this process's affinity mask and the spinning thread pinned to it.
class Burner {
 public:
  Burner() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
      for (int i = 0; i < CPU_SETSIZE && cpu_ < 0; ++i)
        if (CPU_ISSET(i, &allowed)) cpu_ = i;
    thread_ = std::jthread([this](std::stop_token stop) {
      pinned_ = Pin();
      started_ = true;
      volatile uint64_t spins = 0;
      while (!stop.stop_requested()) spins = spins + 1;
    });
    while (!started_) std::this_thread::yield();
  }
  // "cpu3" when the thread is pinned to processor 3, "" when it could not be pinned.
  std::string Line() const { return pinned_ ? "cpu" + std::to_string(cpu_) : ""; }

 private:
  bool Pin() {
    if (cpu_ < 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu_, &one);
    return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
  }
  int cpu_ = -1;
  std::atomic<bool> pinned_ = false;
  std::atomic<bool> started_ = false;
  std::jthread thread_;
};

double UsageOf(const std::vector<MetricValue>& samples, const std::string& line) {
  for (const auto& s : samples)
    if (s.metric == "sys.host.cpu.usage" && s.tags == "cpu=" + line) return s.value;
  return -1;
}

// The real /proc/stat over a real second (the one test here that waits in real
// time: it measures the machine). A processor kept busy shows as fully used, and
// at least its share of the whole machine shows in the machine-wide usage.
TEST(CpuRealHostTest, BusyProcessorShowsInTheUsage) {
  ConfigStore config;
  prometheus::Registry registry;
  MirrorGauges gauges(registry);
  CpuCollectors cpu({config, HostPaths::Real(), gauges, RealClock()});
  Burner burner;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(cpu.UpdateCpuStat().ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(cpu.UpdateCpuStat().ok());
  const std::vector<MetricValue> samples = cpu.CpuMetrics().value_or(std::vector<MetricValue>{});
  const size_t processors = cpu.GetProcStats()[0]->cpus.size() - 1;
  EXPECT_EQ(samples.size(), 10 * (processors + 1) + 4);
  EXPECT_GE(UsageOf(samples, "cpu"), 80.0 / static_cast<double>(processors));
  EXPECT_LE(UsageOf(samples, "cpu"), 100.0);
  if (!burner.Line().empty()) {
    EXPECT_GE(UsageOf(samples, burner.Line()), 80.0);
  }
  for (const auto& s : samples) EXPECT_TRUE(std::isfinite(s.value)) << s.metric << " " << s.tags;
}

}  // namespace
}  // namespace agent::collectors
