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

#include "e2e/process.h"
#include "support/zk_server.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::WaitForFileText;
using testing_support::ZkServer;

constexpr const char* kWatched = "sys.host.loadavg1min";

class DeliveryTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) / "e2e_delivery";
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    zk_ = ZkServer::Start();
  }
  void TearDown() override {
    sink_.reset();
    agent_.reset();
    zk_.reset();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Starts the sink on `listen` and returns the address it reports.
  std::string StartSink(const std::string& listen) {
    sink_.reset();
    std::filesystem::remove(Path("sink.out"));
    sink_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{SINK_BINARY, "--listen", listen, "--zk", zk_->ConnectString(), "--register",
                                 "/services/transfer", "--register", "/services/heartbeat", "--out",
                                 Path("requests.jsonl"), "--rate", "0"},
        Path("sink.out"), Path("sink.err"));
    if (!WaitForFileText(Path("sink.out"), "\n")) return "";
    const std::string line = ReadFile(Path("sink.out"));
    return line.substr(std::string("listening ").size(), line.find('\n') - std::string("listening ").size());
  }

  void StartAgent() {
    std::ofstream(Path("cfg.json")) << R"({
      "ip": "127.0.0.1", "zk": ")" << zk_->ConnectString() << R"(",
      "heartbeat": {"ns": "/services/heartbeat", "timeout": 2, "alive_interval": 5},
      "transfer": {"ns": "/services/transfer", "enabled": true, "interval": 1, "timeout": 2, "token": "tok1234567"},
      "interval": {"cpu": 1, "net": 1, "mem": 1, "load": 1, "diskio": 1, "agent": 1},
      "log": {"logdir": ")" << Path("log") << R"(", "logprefix": "agent", "logsuffix": ".log", "logsize": 50,
              "loglevel": "INFO", "logretention": 86400},
      "limit": {"cpu_disable": true, "memory_disable": true},
      "package": {"size": 20, "frequency": 1, "queuelen": 100000},
      "resend": {"enabled": true, "splittime": 3, "retentiontime": 3600, "datadir": ")" << Path("resend") << R"("}
    })";
    agent_ = std::make_unique<ChildProcess>(std::vector<std::string>{AGENT_BINARY, "-c", Path("cfg.json")},
                                            Path("agent.out"), Path("agent.err"));
  }

  // Timestamps of the watched metric that reached the sink.
  std::set<int64_t> Delivered() const {
    std::set<int64_t> seconds;
    std::ifstream in(Path("requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      const auto doc = nlohmann::json::parse(line, nullptr, false);
      if (doc.is_discarded() || doc.value("method", "") != "/kestrel3.Transfer/Update") continue;
      for (const auto& sample : doc["request"].value("MetricValues", nlohmann::json::array()))
        if (sample.value("Metric", "") == kWatched) seconds.insert(sample.value("Timestamp", int64_t{0}));
    }
    return seconds;
  }

  bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }

  size_t StoredFiles() const {
    if (!std::filesystem::exists(dir_ / "resend")) return 0;
    return std::distance(std::filesystem::directory_iterator(dir_ / "resend"), std::filesystem::directory_iterator());
  }

  std::filesystem::path dir_;
  std::unique_ptr<ZkServer> zk_;
  std::unique_ptr<ChildProcess> sink_;
  std::unique_ptr<ChildProcess> agent_;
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
  const int64_t back = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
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

}  // namespace
}  // namespace agent
