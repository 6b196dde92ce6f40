// Memory figures against this machine's /proc/meminfo.
#include "collectors/memory.h"

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/collector_harness.h"

namespace agent::collectors {
namespace {

using Harness = testing_support::CollectorHarness<MemoryCollectors>;

// Tags are dropped, so if two samples share a metric name the later one wins.
std::map<std::string, double> ByName(const std::vector<MetricValue>& samples) {
  std::map<std::string, double> out;
  for (const MetricValue& s : samples) out[s.metric] = s.value;
  return out;
}

// The real host: the collector's figures agree with /proc/meminfo read here.
std::map<std::string, double> ReadRealMeminfo() {
  std::ifstream in("/proc/meminfo");
  std::map<std::string, double> kib;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    double value = 0;
    // "MemTotal: 16384 kB" is stored as "MemTotal:" with 16384: the colon stays in the key, and
    // the unit is left unread.
    if (fields >> key >> value) kib[key] = value;
  }
  return kib;
}

TEST(MemMetricsTest, AgreesWithThisHostsMeminfo) {
  Harness harness(HostPaths::Real());
  const CollectResult samples = harness.collectors.MemMetrics();
  std::map<std::string, double> kib = ReadRealMeminfo();
  ASSERT_TRUE(samples.has_value());
  // Also stops the test when the file could not be read, since operator[] gives 0 for an absent
  // key.
  ASSERT_GT(kib["MemTotal:"], 0);
  const auto values = ByName(*samples);

  const double total = kib["MemTotal:"];
  // Without a MemAvailable line, free 100, buffers 20 and cached 80 count as 200 available.
  const double available =
      kib.count("MemAvailable:") ? kib["MemAvailable:"] : kib["MemFree:"] + kib["Buffers:"] + kib["Cached:"];
  // Memory moves between the two reads; 2 % of the total is far more than it moves.
  const double slack = total * 0.02;
  // The values are compared unconverted, so the collector must report KiB too; at() throws if a
  // metric is missing instead of comparing a 0.
  EXPECT_NEAR(values.at("sys.host.memory.free"), available, slack);
  EXPECT_NEAR(values.at("sys.host.memory.used"), total - available, slack);
  // The 2 % slack equals 2 percentage points here, with 0.1 to spare.
  EXPECT_NEAR(values.at("sys.host.memory.used.percent"), (total - available) * 100 / total, 2.1);
  EXPECT_NEAR(values.at("sys.host.memory.used.percent") + values.at("sys.host.memory.free.percent"), 100, 0.11);
  // Without swap the total is 0, and the added 1 keeps the tolerance above zero.
  EXPECT_NEAR(values.at("sys.host.memory.swap.free"), kib["SwapFree:"], kib["SwapTotal:"] * 0.02 + 1);
  EXPECT_NEAR(values.at("sys.host.memory.swap.used"), kib["SwapTotal:"] - kib["SwapFree:"],
              kib["SwapTotal:"] * 0.02 + 1);
  // Covers metrics not checked by name above, where a division by a zero total would show as NaN
  // or infinity.
  for (const MetricValue& sample : *samples) EXPECT_TRUE(std::isfinite(sample.value)) << sample.metric;
}

}  // namespace
}  // namespace agent::collectors
