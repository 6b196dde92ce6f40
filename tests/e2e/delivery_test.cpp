// The built agent against a real ZooKeeper and agent-sink: samples produced while
// the transfer service is down reach it after it returns, and nothing is lost.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_fixture.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing_support::AgentFixture;
using testing_support::ReadFile;

constexpr const char* kWatched = "sys.host.loadavg1min";

class DeliveryTest : public AgentFixture {
 protected:
  // Timestamps of the watched metric that reached the sink.
  std::set<int64_t> Delivered() const {
    std::set<int64_t> seconds;
    for (const auto& sample : Samples())
      if (sample.value("Metric", "") == kWatched) seconds.insert(sample.value("Timestamp", int64_t{0}));
    return seconds;
  }

  size_t StoredFiles(const std::string& dir = "resend") const {
    if (!std::filesystem::exists(dir_ / dir)) return 0;
    return std::distance(std::filesystem::directory_iterator(dir_ / dir), std::filesystem::directory_iterator());
  }
};

TEST_F(DeliveryTest, SamplesProducedDuringAnOutageArriveAfterwards) {
  const std::string address = StartSink("127.0.0.1:0");
  ASSERT_FALSE(address.empty()) << ReadFile(Path("sink.err"));
  StartAgent();
  ASSERT_TRUE(WaitFor([&] { return Delivered().size() >= 3; }, 90s)) << ReadFile(Path("agent.err"));
  const int64_t first = *Delivered().begin();

  sink_->Signal(SIGTERM);
  ASSERT_EQ(sink_->Wait(), 0);
  ASSERT_TRUE(WaitFor([&] { return StoredFiles() > 0; }, 120s)) << "undeliverable batches go to the resend store";

  ASSERT_EQ(StartSink(address), address);
  const int64_t back =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Every second from the first sample to the return of the service arrives.
  const auto missing = [&] {
    const auto seconds = Delivered();
    std::vector<int64_t> gaps;
    for (int64_t s = first; s < back; ++s)
      if (!seconds.contains(s)) gaps.push_back(s);
    return gaps;
  };
  EXPECT_TRUE(WaitFor([&] { return missing().empty(); }, 300s))
      << missing().size() << " seconds missing, first " << missing().front();
  EXPECT_TRUE(WaitFor([&] { return StoredFiles() == 0; }, 120s)) << "delivered files are removed";

  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
}

// A reload that moves resend.datadir during an outage: new batches go to the new
// directory, and the files left in the old one are still sent once the service is back.
TEST_F(DeliveryTest, AReloadThatMovesTheResendDirectoryStillSendsWhatTheOldOneHolds) {
  const std::string address = StartSink("127.0.0.1:0");
  ASSERT_FALSE(address.empty()) << ReadFile(Path("sink.err"));
  StartAgent();
  ASSERT_TRUE(WaitFor([&] { return !Delivered().empty(); }, 90s)) << ReadFile(Path("agent.err"));
  sink_->Signal(SIGTERM);
  ASSERT_EQ(sink_->Wait(), 0);
  ASSERT_TRUE(WaitFor([&] { return StoredFiles() > 0; }, 120s));

  nlohmann::json config = AgentConfig(nlohmann::json::object());
  config["resend"]["datadir"] = Path("resend2");
  std::ofstream(Path("cfg.json")) << config.dump(2);
  agent_->Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return StoredFiles("resend2") > 0; }, 120s)) << AgentLog();
  EXPECT_NE(AgentLog().find("[INFO][cache][FillPointTimmer] resend directory " + Path("resend2") +
                            " is read from now on; the readers of " + Path("resend") + " go on"),
            std::string::npos);
  EXPECT_EQ(AgentLog().find("[WARN][config][Reload] resend.datadir"), std::string::npos);

  ASSERT_EQ(StartSink(address), address);
  EXPECT_TRUE(WaitFor([&] { return StoredFiles() == 0 && StoredFiles("resend2") == 0; }, 300s))
      << StoredFiles() << " files left in the old directory, " << StoredFiles("resend2") << " in the new";
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
}

// A gray service named by a reload is resolved and watched at once: every batch is
// copied to it from then on, and it is not counted as a failure on the way.
TEST_F(DeliveryTest, AGrayServiceAddedByAReloadReceivesTheBatchesFromThen) {
  ASSERT_FALSE(StartSink("127.0.0.1:0").empty()) << ReadFile(Path("sink.err"));
  StartAgent();
  ASSERT_TRUE(WaitFor([&] { return !Delivered().empty(); }, 90s)) << ReadFile(Path("agent.err"));

  testing_support::ChildProcess gray({SINK_BINARY, "--listen", "127.0.0.1:0", "--zk", zk_->ConnectString(),
                                      "--register", "/services/gray", "--out", Path("gray.jsonl"), "--rate", "0"},
                                     Path("gray.out"), Path("gray.err"));
  ASSERT_TRUE(
      WaitFor([&] { return ReadFile(Path("gray.err")).find("registered /services/gray/") != std::string::npos; }, 20s))
      << ReadFile(Path("gray.err"));
  nlohmann::json config = AgentConfig(nlohmann::json::object());
  config["transfer"]["gray"] = "/services/gray";
  config["resend"]["datadirgray"] = Path("resend_gray");
  std::ofstream(Path("cfg.json")) << config.dump(2);
  agent_->Signal(SIGHUP);

  const auto gray_updates = [&] {
    const std::string text = ReadFile(Path("gray.jsonl"));
    return text.find("/kestrel3.Transfer/Update") != std::string::npos;
  };
  EXPECT_TRUE(WaitFor(gray_updates, 60s)) << AgentLog();
  EXPECT_EQ(AgentLog().find("[WARN][config][Reload] transfer.gray"), std::string::npos);
  EXPECT_EQ(StoredFiles("resend_gray"), 0u) << "nothing failed on the way to the gray service";
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
}

}  // namespace
}  // namespace agent
