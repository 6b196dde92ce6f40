// The built agent against a real ZooKeeper and agent-sink, each a child process,
// in a temp directory of the test's own. A test starts the sink (with a settings
// file when the heartbeat side matters), then the agent with a configuration made
// of short periods and its own overrides, and looks at what the sink logged.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/process.h"
#include "support/eventually.h"
#include "support/zk_server.h"

namespace agent::testing_support {

class AgentFixture : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("e2e_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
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

  // Starts the sink on `listen`, registered as transfer and heartbeat service, and
  // returns the address it reports ("" when it did not come up).
  std::string StartSink(const std::string& listen, const nlohmann::json& settings = nullptr) {
    sink_.reset();
    std::filesystem::remove(Path("sink.out"));
    std::vector<std::string> args{SINK_BINARY, "--listen", listen, "--zk", zk_->ConnectString(),
                                  "--register", "/services/transfer", "--register", "/services/heartbeat",
                                  "--out", Path("requests.jsonl"), "--rate", "0"};
    if (!settings.is_null()) {
      std::ofstream(Path("sink.json")) << settings.dump();
      args.insert(args.end(), {"--config", Path("sink.json")});
    }
    sink_ = std::make_unique<ChildProcess>(args, Path("sink.out"), Path("sink.err"));
    if (!WaitForFileText(Path("sink.out"), "\n")) return "";
    const std::string line = ReadFile(Path("sink.out"));
    return line.substr(std::string("listening ").size(), line.find('\n') - std::string("listening ").size());
  }

  // The example configuration with short periods everywhere; `overrides` is
  // merged into it (JSON merge patch).
  nlohmann::json AgentConfig(const nlohmann::json& overrides) const {
    nlohmann::json config = nlohmann::json::parse(ReadFile(std::string(AGENT_SOURCE_DIR) + "/etc/cfg.example.json"));
    config.merge_patch({
        {"ip", "127.0.0.1"},
        {"zk", zk_->ConnectString()},
        {"heartbeat", {{"ns", "/services/heartbeat"}, {"timeout", 2}, {"alive_interval", 5}}},
        {"transfer",
         {{"ns", "/services/transfer"}, {"enabled", true}, {"interval", 1}, {"timeout", 2}, {"token", "tok1234567"}}},
        {"interval", {{"cpu", 1}, {"net", 1}, {"mem", 1}, {"load", 1}, {"diskio", 1}, {"agent", 1}}},
        {"log",
         {{"logdir", Path("log")}, {"logprefix", "agent"}, {"logsuffix", ".log"}, {"logsize", 50},
          {"loglevel", "INFO"}, {"logretention", 86400}}},
        {"limit", {{"cpu_disable", true}, {"memory_disable", true}}},  // never the host's cgroups
        {"package", {{"size", 20}, {"frequency", 1}, {"queuelen", 100000}}},
        {"resend", {{"enabled", true}, {"splittime", 3}, {"retentiontime", 3600}, {"datadir", Path("resend")}}},
        {"http", {{"enabled", false}}},
        {"plugin", {{"dir", Path("plugins") + "/"}, {"wget", ""}}},
    });
    config.merge_patch(overrides);
    return config;
  }

  void StartAgent(const nlohmann::json& overrides = nlohmann::json::object(),
                  const std::vector<std::string>& env = {}) {
    std::ofstream(Path("cfg.json")) << AgentConfig(overrides).dump(2);
    agent_ = std::make_unique<ChildProcess>(std::vector<std::string>{AGENT_BINARY, "-c", Path("cfg.json")},
                                            Path("agent.out"), Path("agent.err"), env);
  }

  // Every sample of the sink's requests of `method`, in arrival order.
  std::vector<nlohmann::json> Samples(const std::string& method = "/kestrel3.Transfer/Update") const {
    std::vector<nlohmann::json> samples;
    std::ifstream in(Path("requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto doc = nlohmann::json::parse(line, nullptr, false);
      if (doc.is_discarded() || doc.value("method", "") != method) continue;
      for (auto& sample : doc["request"].value("MetricValues", nlohmann::json::array())) samples.push_back(sample);
    }
    return samples;
  }

  static bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    return Eventually(done, limit, std::chrono::milliseconds(200));
  }

  std::filesystem::path dir_;
  std::unique_ptr<ZkServer> zk_;
  std::unique_ptr<ChildProcess> sink_;
  std::unique_ptr<ChildProcess> agent_;
};

}  // namespace agent::testing_support
