// Discovery faults, end to end with the built agent: ZooKeeper stopped and
// restarted under a running agent, the transfer instance replaced by one on a new
// port (the old registration gone), and a start with ZooKeeper down.
//
// Default run (short outages, part of the README's test command):
//   ctest --test-dir build -R FaultDiscoveryTest --output-on-failure
// Long run (outages of minutes, the 300 s name refresh included; about 15 minutes):
//   AGENT_FAULT_SCALE=long build/tests/faults_test --gtest_filter='FaultDiscoveryTest.*'
#include <signal.h>

#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_fixture.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing_support::AgentFixture;
using testing_support::ReadFile;
using testing_support::WaitForFileText;

constexpr const char* kCpuPrefix = "sys.host.cpu.";
// The name refresh that catches what no watch reported.
constexpr std::chrono::seconds kRefreshPeriod{300};

class FaultDiscoveryTest : public AgentFixture {
 protected:
  static int64_t UnixMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Unix ms of the first Update the sink logged at or after `since_ms`; 0 if none.
  int64_t FirstUpdateSince(int64_t since_ms) const {
    std::ifstream in(Path("requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      const auto doc = nlohmann::json::parse(line, nullptr, false);
      if (doc.is_discarded() || doc.value("method", "") != "/kestrel3.Transfer/Update") continue;
      if (const int64_t time = doc.value("time", int64_t{0}); time >= since_ms) return time;
    }
    return 0;
  }

  int64_t FirstCpuSecond() const {
    int64_t first = 0;
    for (const auto& sample : Samples())
      if (sample.value("Metric", "").rfind(kCpuPrefix, 0) == 0) {
        const int64_t second = sample.value("Timestamp", int64_t{0});
        first = first == 0 ? second : std::min(first, second);
      }
    return first;
  }

  static void Report(const std::string& what, const Coverage& c, int64_t followed_ms) {
    std::cout << "[fault] " << what << ": series " << c.series << ", expected " << c.expected << ", delivered "
              << c.delivered << ", duplicates " << c.duplicates << ", missing " << c.missing.size()
              << ", traffic followed in " << followed_ms << " ms" << std::endl;
  }
};

TEST_F(FaultDiscoveryTest, TrafficRidesOutZooKeeperRestartAndFollowsAMovedInstance) {
  const std::string old_address = StartSink("127.0.0.1:0");
  ASSERT_FALSE(old_address.empty()) << ReadFile(Path("sink.err"));
  StartAgent();
  ASSERT_TRUE(WaitFor([&] { return FirstCpuSecond() > 0; }, 90s, 1s)) << ReadFile(Path("agent.err"));
  const int64_t first = FirstCpuSecond();

  // ZooKeeper away: the endpoints already known stay in force.
  const int64_t zk_down = UnixNow();
  zk_->Stop();
  Pause(LongScale() ? 180s : 10s);
  const int64_t zk_back = UnixNow();
  zk_->Restart();
  Coverage coverage = WaitForCoverage(kCpuPrefix, zk_down, zk_back, 60s);
  Report("ZooKeeper stopped and restarted", coverage, 0);
  EXPECT_TRUE(coverage.missing.empty()) << coverage.missing.size() << " missing, first " << coverage.missing[0];
  Pause(5s);  // the sink's and the agent's sessions come back

  // The instance moves: the old one deregisters and ends, a new one registers elsewhere.
  StopSink();
  const int64_t moved_ms = UnixMillis();
  const std::string new_address = StartSink("127.0.0.1:0");
  ASSERT_FALSE(new_address.empty()) << ReadFile(Path("sink.err"));
  ASSERT_NE(new_address, old_address);
  int64_t followed_ms = 0;
  EXPECT_TRUE(WaitFor([&] { return (followed_ms = FirstUpdateSince(moved_ms)) > 0; }, kRefreshPeriod + 30s, 1s))
      << "traffic follows the instance at the latest with the name refresh";
  followed_ms = followed_ms > 0 ? followed_ms - moved_ms : -1;

  const int64_t settled = UnixNow();
  coverage = WaitForCoverage(kCpuPrefix, first, settled, LongScale() ? 1500s : 150s);
  Report("transfer instance moved to a new port", coverage, followed_ms);
  EXPECT_TRUE(coverage.missing.empty()) << coverage.missing.size() << " missing, first " << coverage.missing[0];
  EXPECT_LT(followed_ms, 60'000) << "a live child watch reports the move at once";
}

TEST_F(FaultDiscoveryTest, StartWithZooKeeperDownDoesNotHangAndLosesNoSample) {
  const std::string address = StartSink("127.0.0.1:0");
  ASSERT_FALSE(address.empty()) << ReadFile(Path("sink.err"));
  zk_->Stop();
  const auto begin = std::chrono::steady_clock::now();
  StartAgent();
  ASSERT_TRUE(WaitForFileText(Path("agent.out"), "start agent success", 90s)) << ReadFile(Path("agent.err"));
  const int64_t collecting = UnixNow() + 3;  // the rows start a second after start-up, the CPU pair a second later
  const auto startup = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  std::cout << "[fault] start with ZooKeeper down: start-up took " << startup.count() << " ms" << std::endl;
  EXPECT_NE(AgentLog().find("[update_names]fetch zkName err,  zk_servers:"), std::string::npos);

  if (!LongScale()) {
    // What was produced without a transfer endpoint is kept for the next start.
    Pause(5s);
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0);
    size_t stored = 0;
    for (const auto& [name, lines] : ResendFiles()) stored += lines.size();
    EXPECT_GT(stored, 0u);
    return;
  }
  // ZooKeeper returns; the name refresh resolves the transfer service and the
  // samples stored meanwhile arrive.
  Pause(120s);
  const int64_t zk_back = UnixNow();
  zk_->Restart();
  const Coverage coverage = WaitForCoverage(kCpuPrefix, collecting, zk_back, kRefreshPeriod + 1500s);
  Report("start with ZooKeeper down, back after 120 s", coverage, 0);
  EXPECT_TRUE(coverage.missing.empty()) << coverage.missing.size() << " missing, first " << coverage.missing[0];
}

}  // namespace
}  // namespace agent
