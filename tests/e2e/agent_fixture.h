// The built agent against a real ZooKeeper and agent-sink, each a child process,
// in a temp directory of the test's own. A test starts the sink (with a settings
// file when the heartbeat side matters), then the agent with a configuration made
// of short periods and its own overrides, and looks at what the sink logged.
// The fault helpers stop and restart the sink and ZooKeeper, read the resend
// store, and measure which seconds of a 1-second series reached the sink.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/process.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/zk_server.h"

namespace agent::testing_support {

// AGENT_FAULT_SCALE=long: outages and loads of minutes instead of seconds.
inline bool LongScale() {
  const char* scale = std::getenv("AGENT_FAULT_SCALE");
  return scale != nullptr && std::string(scale) == "long";
}

// A kernel line of the system log written now, as syslog writes it on `host`.
inline std::string KernelLine(const std::string& host, const std::string& message) {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char date[32];
  strftime(date, sizeof date, "%b %e %H:%M:%S", &local);
  return std::string(date) + " " + host + " kernel: [ 1234.567890] " + message + "\n";
}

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
  // returns the address it reports ("" when it did not come up). `extra` is added
  // to its command line (TLS options, for example).
  std::string StartSink(const std::string& listen, const nlohmann::json& settings = nullptr,
                        const std::vector<std::string>& extra = {}) {
    sink_.reset();
    std::filesystem::remove(Path("sink.out"));
    std::vector<std::string> args{SINK_BINARY,
                                  "--listen",
                                  listen,
                                  "--zk",
                                  zk_->ConnectString(),
                                  "--register",
                                  "/services/transfer",
                                  "--register",
                                  "/services/heartbeat",
                                  "--out",
                                  Path("requests.jsonl"),
                                  "--rate",
                                  "0"};
    if (!settings.is_null()) {
      std::ofstream(Path("sink.json")) << settings.dump();
      args.insert(args.end(), {"--config", Path("sink.json")});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    const size_t err_before = std::filesystem::exists(Path("sink.err")) ? ReadFile(Path("sink.err")).size() : 0;
    sink_ = std::make_unique<ChildProcess>(args, Path("sink.out"), Path("sink.err"));
    if (!WaitForFileText(Path("sink.out"), "\n")) return "";
    // The sink creates its name nodes after it listens; an agent started before
    // they exist finds no service at its first resolution.
    for (const char* dir : {"registered /services/transfer/", "registered /services/heartbeat/"}) {
      testing_support::Eventually([&] { return ReadFile(Path("sink.err")).find(dir, err_before) != std::string::npos; },
                                  std::chrono::seconds(20));
    }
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
         {{"logdir", Path("log")},
          {"logprefix", "agent"},
          {"logsuffix", ".log"},
          {"logsize", 50},
          {"loglevel", "INFO"},
          {"logretention", 86400}}},
        {"limit", {{"cpu_disable", true}, {"memory_disable", true}}},  // never the host's cgroups
        {"package", {{"size", 20}, {"frequency", 1}, {"queuelen", 100000}}},
        // No fleet spreading: a test's bounded waits count from the outage's end and the start.
        {"resend",
         {{"enabled", true},
          {"splittime", 3},
          {"retentiontime", 3600},
          {"datadir", Path("resend")},
          {"resume_jitter", 0}}},
        {"discovery", {{"refresh_jitter", 0}}},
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

  static bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(200)) {
    return Eventually(done, limit, poll);
  }

  // ---- Faults ----

  static bool LongScale() { return testing_support::LongScale(); }
  static int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  static void Pause(std::chrono::seconds length) { std::this_thread::sleep_for(length); }

  // SIGTERM: the sink deregisters from ZooKeeper, then ends.
  void StopSink() {
    if (!sink_) return;
    sink_->Signal(SIGTERM);
    EXPECT_EQ(sink_->Wait(), 0);
    sink_.reset();
  }

  // Where the 1-second samples of a family stand over a window of seconds.
  struct Coverage {
    size_t series = 0;                   // metric+tags seen in the window
    int64_t expected = 0;                // one sample per series per second
    int64_t delivered = 0;               // distinct (series, second) that arrived
    int64_t duplicates = 0;              // arrivals beyond the first of a (series, second)
    std::vector<std::string> missing{};  // "metric|tags@second"
  };

  // Samples whose metric starts with `prefix`, from `from` to `to` (inclusive).
  Coverage SecondsCoverage(const std::string& prefix, int64_t from, int64_t to) const {
    std::map<std::string, std::map<int64_t, int>> arrivals;  // series -> second -> count
    for (const auto& sample : Samples()) {
      const std::string metric = sample.value("Metric", "");
      const int64_t second = sample.value("Timestamp", int64_t{0});
      if (metric.rfind(prefix, 0) != 0 || second < from || second > to) continue;
      ++arrivals[metric + "|" + sample.value("Tags", "")][second];
    }
    Coverage coverage;
    coverage.series = arrivals.size();
    for (const auto& [series, seconds] : arrivals) {
      coverage.expected += to - from + 1;
      for (int64_t s = from; s <= to; ++s) {
        const auto it = seconds.find(s);
        if (it == seconds.end()) {
          coverage.missing.push_back(series + "@" + std::to_string(s));
          continue;
        }
        ++coverage.delivered;
        coverage.duplicates += it->second - 1;
      }
    }
    return coverage;
  }

  // Waits (polling once a second) until every second of the window has arrived.
  Coverage WaitForCoverage(const std::string& prefix, int64_t from, int64_t to, std::chrono::seconds limit) const {
    Coverage coverage;
    WaitFor(
        [&] {
          coverage = SecondsCoverage(prefix, from, to);
          return coverage.series > 0 && coverage.missing.empty();
        },
        limit, std::chrono::seconds(1));
    return coverage;
  }

  // Every line of every resend file, keyed by file name.
  std::map<std::string, std::vector<std::string>> ResendFiles() const {
    std::map<std::string, std::vector<std::string>> files;
    if (!std::filesystem::exists(dir_ / "resend")) return files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "resend")) {
      std::ifstream in(entry.path());
      auto& lines = files[entry.path().filename().string()];
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return files;
  }

  // Text of the agent's rotating log files (not the crash file).
  std::string AgentLog() const {
    std::string all;
    if (!std::filesystem::exists(dir_ / "log")) return all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "log"))
      if (entry.path().filename() != "fatal.log") all += ReadFile(entry.path().string());
    return all;
  }

  // The body of a GET to the agent's HTTP listener on 127.0.0.1 ("" on failure).
  static std::string HttpGet(int port, const std::string& path) { return Fetch("127.0.0.1", port, "GET", path).body; }

  std::filesystem::path dir_;
  std::unique_ptr<ZkServer> zk_;
  std::unique_ptr<ChildProcess> sink_;
  std::unique_ptr<ChildProcess> agent_;
};

}  // namespace agent::testing_support
