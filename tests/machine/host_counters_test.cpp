// The port check and top on this machine, with bounded waits.
#include "collectors/host_counters.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "command/command_runner.h"
#include "core/config.h"
#include "support/commands.h"

namespace agent::collectors {
namespace {

MetricValue Gauge(std::string metric, double value, std::string tags = "") {
  return MetricValue{.metric = std::move(metric), .tags = std::move(tags), .value = value, .metric_type = "gauge"};
}

class HostCountersRealTest : public testing::Test {
 protected:
  static bool Installed(const std::string& tool) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
      if (std::filesystem::exists(dir + tool)) return true;
    }
    return false;
  }
  HostCounterCollectors Collectors() {
    return HostCounterCollectors(CollectorContext{config_, HostPaths::Real(), gauges_, RealClock()}, watch_list_,
                                 testing_support::TestCommands().Shell());
  }

  ConfigStore config_;
  prometheus::Registry registry_;
  MirrorGauges gauges_{registry_};
  WatchList watch_list_;
};

TEST_F(HostCountersRealTest, PortWithAListeningSocketIsAlive) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint32_t port = ntohs(addr.sin_port);
  watch_list_.SetPorts({port});
  const CollectResult listening = Collectors().PortMetrics();
  ::close(fd);
  const CollectResult closed = Collectors().PortMetrics();

  const std::string tag = "port=" + std::to_string(port);
  EXPECT_EQ(listening, std::vector<MetricValue>{Gauge("sys.host.port.alive", 1, tag)});
  EXPECT_EQ(closed, std::vector<MetricValue>{Gauge("sys.host.port.alive", 0, tag)});
}

TEST_F(HostCountersRealTest, TopListsAtMostFiveProcesses) {
  if (!Installed("top")) GTEST_SKIP() << "top is not installed";
  const auto usages = TopProcesses(testing_support::TestCommands().Shell(), HostPaths::Real());
  ASSERT_TRUE(usages.ok()) << usages.status();
  EXPECT_LE(usages->size(), 5u);
  for (const TopUsage& usage : *usages) {
    EXPECT_FALSE(usage.process.empty());
    EXPECT_NE(usage.process, "top");
    EXPECT_GE(usage.file, 0);
  }
}

}  // namespace
}  // namespace agent::collectors
