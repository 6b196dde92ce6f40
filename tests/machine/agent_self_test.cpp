// The agent's self-metrics: its own figures from the real /proc, the updater found
// or not, the download address checked over real HTTP on loopback, the retry counters.
#include "collectors/agent_self.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "support/commands.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/metric_record.h"

namespace agent::collectors {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::LogCapture;

// Joins name and value so that one matcher checks both, along with the order; a whole value prints
// without decimals, as in "sys.host.agent.retry=2".
std::vector<std::string> Lines(const std::vector<MetricValue>& samples) {
  std::vector<std::string> lines;
  for (const MetricValue& s : samples) lines.push_back(fmt::format("{}={}", s.metric, s.value));
  return lines;
}

// Answers every HTTP request on a loopback port with 404.
class NotFoundServer {
 public:
  // The socket is already listening when the constructor returns, so a client can connect at once,
  // even before the thread reaches accept.
  NotFoundServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one, in network
    // byte order.
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      // Serves one client at a time and closes it in the loop's step expression. A negative result
      // from accept ends the loop and with it the thread.
      for (int client; (client = accept(fd_, nullptr, nullptr)) >= 0; close(client)) {
        char buf[4096];
        (void)read(client, buf, sizeof buf);
        // The zero length and the close header tell the client that the reply is complete, so it
        // does not wait for a body.
        const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)write(client, reply.data(), reply.size());
      }
    });
  }
  ~NotFoundServer() {
    // On Linux this makes a blocked accept return with an error. Closing the descriptor alone
    // would not wake it, and join would then hang.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/plugins/", port_); }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

class AgentSelfTest : public testing::Test {
 protected:
  // The test program's own pid stands in for the agent, so memory figures come from a real
  // process. Tests that do not involve the updater pass {} as the finder.
  AgentCollectors Collectors(AgentCollectors::PidFinder finder) {
    return AgentCollectors(context_, processes_, {retry_, gray_retry_}, getpid(), std::move(finder));
  }
  std::string Exposition() const { return prometheus::TextSerializer().Serialize(registry_.Collect()); }

  ConfigStore config_;
  prometheus::Registry registry_;
  MirrorGauges gauges_{registry_};
  WatchList watch_list_;
  // Member order matters from here on: the context is built from config_ and gauges_ above, and
  // processes_ below is built from the context.
  CollectorContext context_{config_, HostPaths::Real(), gauges_, RealClock()};
  ProcessCollectors processes_{context_, watch_list_};
  std::atomic<int64_t> retry_{0};
  std::atomic<int64_t> gray_retry_{0};
  LogCapture log_;
};

TEST_F(AgentSelfTest, WithoutUpdaterOnlyTheAgentIsReported) {
  // Finding no updater and finding several have the same outcome: three samples for the agent and
  // a logged error.
  for (const char* error : {"process not exist", "multiple process"}) {
    const std::vector<MetricValue> got =
        Collectors([&] { return absl::StatusOr<std::string>(absl::NotFoundError(error)); }).AgentMetrics().value();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].metric, "sys.host.agent.alive");
    EXPECT_EQ(got[0].value, 1);
    EXPECT_EQ(got[1].metric, "sys.host.agent.cpu.usage");
    EXPECT_EQ(got[1].value, 0);  // nothing measured yet
    EXPECT_EQ(got[2].metric, "sys.host.agent.memory.used");
    // Shifting by 20 turns bytes into MiB. The process may grow or shrink between the two
    // readings, hence the tolerance of 2 MiB.
    const double rss_mib = static_cast<double>(processes_.facts().RssBytes(getpid()).value() >> 20);
    EXPECT_NEAR(got[2].value, rss_mib, 2);
    EXPECT_TRUE(log_.Contains(std::string("[funcs][AgentMetrics] get agent update pid failed: ") + error));
  }
  EXPECT_TRUE(
      log_.Contains("[funcs][AgentMetrics] get agent cpu by pid failed: "
                    "[getProcessStat] GProcessCPUMap no this pid"));
  EXPECT_THAT(Exposition(), HasSubstr("sys_host_agent_status{item=\"alive\"} 1"));
  // The opening brace limits the match to a labelled sample; the HELP and TYPE lines of the text
  // format have a space after the name.
  EXPECT_THAT(Exposition(), testing::Not(HasSubstr("sys_host_agent_update_status{")));
}

// The real look-up on a host without the updater, while the CPU cache loop's
// look-ups run at the same time: the agent alone, never a phantom updater.
TEST_F(AgentSelfTest, WithoutUpdaterTheRealLookupReportsTheAgentAlone) {
  // No finder is passed here, so the collector uses its default look-up.
  AgentCollectors collectors(context_, processes_, {retry_, gray_retry_}, getpid());
  std::atomic<bool> done{false};
  std::vector<std::jthread> lookups;
  for (int t = 0; t < 3; ++t) {
    lookups.emplace_back([&] {
      while (!done) (void)GetPid();
    });
  }
  for (int pass = 0; pass < 10; ++pass) {
    const std::vector<MetricValue> got = collectors.AgentMetrics().value();
    std::vector<std::string> metrics;
    for (const MetricValue& s : got) metrics.push_back(s.metric);
    EXPECT_THAT(metrics, ElementsAre("sys.host.agent.alive", "sys.host.agent.cpu.usage", "sys.host.agent.memory.used"));
  }
  // The threads watch this flag and take no stop token, so it must be set before the clear below;
  // otherwise the join would never return.
  done = true;
  lookups.clear();  // joins
  EXPECT_TRUE(log_.Contains("[funcs][AgentMetrics] get agent update pid failed: process not exist"));
  EXPECT_FALSE(log_.Contains("multiple process"));
  EXPECT_THAT(Exposition(), testing::Not(HasSubstr("sys_host_agent_update_status{")));
}

TEST_F(AgentSelfTest, UpdaterFiguresFollowTheAgents) {
  // The parent process plays the updater, because it is a live process whose memory can be read
  // from /proc.
  const int32_t updater = getppid();
  // Filling the cache by hand gives known CPU figures without measuring: 3.26 is reported as 3.3.
  processes_.cpu_cache().Add(getpid(), 3.26);
  processes_.cpu_cache().Add(updater, 1.5);
  const std::vector<MetricValue> got =
      Collectors([&] { return absl::StatusOr<std::string>(std::to_string(updater)); }).AgentMetrics().value();
  // Three samples for the agent come first, then CPU and memory for the updater, which has no
  // "alive" sample.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1].value, 3.3);  // one decimal
  EXPECT_EQ(got[3].metric, "sys.host.agentupdate.cpu.usage");
  EXPECT_EQ(got[3].value, 1.5);
  EXPECT_EQ(got[4].metric, "sys.host.agentupdate.memory.used");
  for (const MetricValue& sample : got) EXPECT_TRUE(testing_support::Recorded(sample));
  EXPECT_THAT(Exposition(), HasSubstr("sys_host_agent_update_status{item=\"cpu\"} 1.5"));
}

TEST_F(AgentSelfTest, AddressResolutionIsZeroOnlyWhenTheServerAnswers) {
  NotFoundServer server;
  struct Case {
    std::string wget;
    double want;
  };
  // A refused connection, an empty address and a malformed one all give 1, the same as a server
  // that cannot be reached.
  const std::vector<Case> cases{
      {server.Url(), 0},  // any HTTP status counts as an answer
      {fmt::format("http://127.0.0.1:{}/", testing_support::UnusedLoopbackPort()), 1},
      {"", 1},
      {"not a url", 1},
  };
  for (const Case& c : cases) {
    // The address is changed in the shared config store, which the collector reaches through
    // context_.
    config_.Update([&](GlobalConfig& config) { config.plugin.wget = c.wget; });
    const std::vector<MetricValue> got = Collectors({}).AgentAddrResolution().value();
    EXPECT_THAT(Lines(got), ElementsAre(fmt::format("sys.host.agent.addr.resolution={}", c.want))) << c.wget;
  }
  // The gauge keeps the value of the last case, which is 1, although the first case had set it to
  // 0.
  EXPECT_THAT(Exposition(), HasSubstr("sys_host_agent_address_resolution 1"));
}

TEST_F(AgentSelfTest, RetryCountersAreReportedAsTheyStand) {
  // Two different values, so that swapped counters would show up.
  retry_ = 2;
  gray_retry_ = 7;
  EXPECT_THAT(Lines(Collectors({}).AgentRetry().value()),
              ElementsAre("sys.host.agent.retry=2", "sys.host.agent.gray.retry=7"));
  EXPECT_THAT(Exposition(), HasSubstr("sys_host_agent_retry 2"));
  // The words are in another order here: the sample is named gray.retry, the gauge retry_gray.
  EXPECT_THAT(Exposition(), HasSubstr("sys_host_agent_retry_gray 7"));
}

}  // namespace
}  // namespace agent::collectors
