// A whole Agent built over the golden fixture host (tests/fixtures/golden/host) with
// a manual clock, a fixed random generator and, in place of the transfer service, a
// sender that fails every call. Covered: the start-up steps in their order and what
// they bring up (the families' refreshes run by the history loops, the collector
// rows, the resend readers, the local HTTP API on loopback); the figures of
// "/api/stats"; the stop that stores what was not delivered. The steps that would
// reach the name service (ZooKeeper) or the heartbeat service, or change the
// process itself (its signal mask, its cgroup), are skipped here; the e2e suite runs
// them in the real binary.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/agent.h"
#include "app/start_up.h"
#include "http/stats.h"
#include "metric/sample_json.h"
#include "support/eventually.h"
#include "support/fake_sender.h"
#include "support/fixed_random.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_tree.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing_support::Eventually;

const std::string kGoldenHost = std::string(AGENT_FIXTURES_DIR) + "/golden/host";
// The golden host's /proc/diskstats rows have the 20 fields of this kernel.
constexpr const char* kKernelRelease = "5.10.0-21-amd64";
constexpr int64_t kFlushSeconds = 5;

// Steps that reach the central services or change the process.
const std::set<std::string_view> kSkipped = {"name service", "kernel-log rules",  "stop signals",
                                             "plugins",      "heartbeat reports", "cgroup limits"};

class AgentTest : public testing::Test {
 protected:
  AgentTest() {
    fs::copy(kGoldenHost, tree_.root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    sender_.fails = [this](int, bool) { return outage_.load(); };
    config_.Update([this](GlobalConfig& c) {
      c.ip = "127.0.0.1";
      c.http.enabled = true;
      c.http.listen_port = port_;
      c.http.relay_ip = "127.0.0.3";
      c.transfer.enabled = true;
      c.plugin.wget = "http://127.0.0.1:1/";
      c.log.logdir = tree_ / "log";
      c.resend.enabled = true;
      c.resend.splittime = 60;
      c.resend.retentiontime = 3600;
      c.resend.datadir = tree_ / "resend";
      c.resend.datadirgray = tree_ / "resend_gray";
      c.package.size = 100000;  // batches leave at the timed flush only
      c.package.frequency = kFlushSeconds;
    });
    agent_ = std::make_unique<Agent>(config_, clock_, random_, tree_.paths(), kKernelRelease, &sender_);
  }

  // Runs `name`'s step.
  void Step(std::string_view name) {
    for (const StartUpStep& step : StartUpSteps(*agent_, limiter_))
      if (step.name == name) return step.run();
    FAIL() << "no step " << name;
  }

  // Every step but the skipped ones, in order, on a start-up thread of its own, while
  // the clock moves on (the collector rows start after a one-second pause).
  void StartUp() {
    std::atomic<bool> done = false;
    std::jthread start_up([&] {
      for (const StartUpStep& step : StartUpSteps(*agent_, limiter_))
        if (!kSkipped.contains(step.name)) step.run();
      done = true;
    });
    ASSERT_TRUE(MoveClockUntil([&] { return done.load(); }));
  }

  // Moves the manual clock a second at a time until `condition` holds.
  template <class Condition>
  bool MoveClockUntil(Condition condition) {
    return Eventually(
        [&] {
          if (condition()) return true;
          clock_.Advance(1s);
          return false;
        },
        30s);
  }

  // Every sample in the data files of `dir` (a line being written is not one yet).
  static std::vector<MetricValue> Stored(const std::string& dir) {
    std::vector<MetricValue> samples;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        MetricValue sample;
        if (DecodeSampleText(line, &sample).ok()) samples.push_back(sample);
      }
    }
    return samples;
  }

  testing_support::LogCapture log_;
  testing_support::TempTree tree_;
  const int port_ = testing_support::FreePortOn({"127.0.0.1", "127.0.0.3"});
  ConfigStore config_;
  ManualClock clock_;
  testing_support::FixedRandom random_{0};
  std::atomic<bool> outage_ = true;  // the sender fails every call while it lasts
  testing_support::FakeSender sender_;
  cgroup::CGroupLimiter limiter_{config_, tree_.paths(), ::getpid(),
                                 [](int, int) {
                                   ADD_FAILURE() << "the priority is not the test's to change";
                                   return absl::OkStatus();
                                 },
                                 clock_};
  std::unique_ptr<Agent> agent_;
};

TEST_F(AgentTest, StartsUpStepByStepAndRunsWhatTheStepsBringUp) {
  std::vector<std::string_view> names;
  for (const StartUpStep& step : StartUpSteps(*agent_, limiter_)) names.push_back(step.name);
  EXPECT_THAT(names, ElementsAre("name service", "local address", "connection pools", "cgroup switch",
                                 "kernel-log rules", "stop signals", "send queue", "collector table", "history loops",
                                 "kernel-log scanner", "resend readers", "plugins", "heartbeat reports", "log sweep",
                                 "http", "collectors", "cgroup limits"));

  StartUp();
  EXPECT_EQ(agent_->collector_table.size(), 15u);
  EXPECT_TRUE(agent_->available_collectors.Contains("KernelLog"));
  // The families' refreshes, run by the history loops: two CPU readings, and disk
  // rows read in the format of the kernel release the agent was given.
  EXPECT_TRUE(MoveClockUntil([&] { return agent_->families.cpu.CpuPrepared(); }));
  EXPECT_FALSE(agent_->families.disk_io.GetDiskStats().empty());
  // The rows run and queue their samples; the timed flush fails three times and
  // stores the batch.
  const std::string dir = config_.Get()->resend.datadir;
  ASSERT_TRUE(MoveClockUntil([&] { return !Stored(dir).empty(); }));
  EXPECT_GT(agent_->scheduler_counters.built_in_samples.load(), 0);
  const std::vector<MetricValue> stored = Stored(dir);
  // Once the sender is back, the reader of the directory, ticked by its timer,
  // delivers the file and removes it.
  outage_ = false;
  ASSERT_TRUE(MoveClockUntil([&] { return Stored(dir).empty(); }));
  const std::vector<MetricValue> delivered = sender_.Delivered();
  for (const MetricValue& sample : stored) EXPECT_THAT(delivered, testing::Contains(sample));
  EXPECT_EQ(agent_->resend_readers.size(), 2u) << "the transfer directory and the plugins' text directory";
  EXPECT_EQ(testing_support::Fetch("127.0.0.1", port_, "GET", "/api/stats").status, 200);
}

// The scalar figures and where "/api/stats" shows them.
struct StatsEntry {
  const char* group;
  const char* name;
  int64_t http::AgentFigures::*figure;
};

const StatsEntry kStatsEntries[] = {
    {"buildin", "kestrel3.collect.build.in.data", &http::AgentFigures::built_in_samples},
    {"buildin", "kestrel3.collect.build.current.latency", &http::AgentFigures::built_in_current_latency_ms},
    {"buildin", "kestrel3.collect.build.max.latency", &http::AgentFigures::built_in_max_latency_ms},
    {"proc", "kestrel3.collect.LastUploadTime", &http::AgentFigures::last_upload_time},
    {"data", "kestrel3.collect.plugin.data", &http::AgentFigures::plugin_samples},
    {"data", "kestrel3.collect.success.data", &http::AgentFigures::transfer_success},
    {"data", "kestrel3.retry.request", &http::AgentFigures::transfer_retries},
    {"data", "kestrel3.gray.retry.request", &http::AgentFigures::gray_retries},
    {"data", "kestrel3.fill.point.unmarshall.failed.nums", &http::AgentFigures::resend_unmarshal_failed},
    {"data", "kestrel3.fill.point.maxsize.removed.nums", &http::AgentFigures::resend_maxsize_removed},
    {"transfer", "kestrel3.collect.transfer.current.latency", &http::AgentFigures::transfer_current_latency},
    {"transfer", "kestrel3.collect.transfer.max.latency", &http::AgentFigures::transfer_max_latency},
};

// The figures as "/api/stats" should show them, entry by entry.
std::map<std::string, int64_t> Expected(const http::AgentFigures& figures) {
  std::map<std::string, int64_t> out;
  for (const StatsEntry& entry : kStatsEntries)
    out[std::string(entry.group) + "/" + entry.name] = figures.*entry.figure;
  out["data/kestrel3.collect.total.data"] = figures.built_in_samples + figures.plugin_samples;
  out["transferconninfo/kestrel3.create.grpc.transfer.connections"] = figures.transfer_pool.created;
  out["hbsconninfo/kestrel3.create.grpc.hbs.connections"] = figures.hbs_pool.created;
  out["thirdpart/kestrel3.thirdpart.success.data"] = figures.thirdpart.success;
  out["thirdpart/kestrel3.thirdpart.gray.success.data"] = figures.thirdpart_gray.success;
  return out;
}

std::map<std::string, int64_t> Shown(const std::string& body, const std::map<std::string, int64_t>& like) {
  std::map<std::string, int64_t> out;
  const nlohmann::json stats = nlohmann::json::parse(body, nullptr, false);
  if (stats.is_discarded()) return out;
  for (const auto& [key, value] : like) {
    const size_t slash = key.find('/');
    const std::string group = key.substr(0, slash), name = key.substr(slash + 1) + http::kStatSuffix;
    if (stats.contains(group) && stats[group].contains(name)) out[key] = stats[group][name].get<int64_t>();
  }
  return out;
}

TEST_F(AgentTest, FiguresAreWhatStatsShows) {
  StartUp();
  ASSERT_TRUE(MoveClockUntil([&] {
    return agent_->scheduler_counters.built_in_samples.load() > 0 && agent_->transfer_counters.retry_num.load() > 0;
  }));
  // The clock stands still now; the tasks it woke finish what they do.
  std::map<std::string, int64_t> before, shown, after;
  ASSERT_TRUE(Eventually([&] {
    before = Expected(agent_->Figures());
    const auto reply = testing_support::Fetch("127.0.0.1", port_, "GET", "/api/stats");
    shown = Shown(reply.body, before);
    after = Expected(agent_->Figures());
    return before == after && reply.status == 200;
  }));
  EXPECT_EQ(shown, before);
  EXPECT_GT(before.at("buildin/kestrel3.collect.build.in.data"), 0);
  EXPECT_GT(before.at("data/kestrel3.retry.request"), 0);
  EXPECT_GT(before.at("proc/kestrel3.collect.LastUploadTime"), 0);
}

MetricValue Sample(int n) {
  return MetricValue{
      .metric = "test.undelivered", .tags = "n=" + std::to_string(n), .value = 1, .metric_type = "gauge"};
}

std::vector<std::string> Tags(std::vector<MetricValue> samples) {
  std::vector<std::string> tags;
  for (const MetricValue& sample : samples) tags.push_back(sample.tags);
  std::sort(tags.begin(), tags.end());
  return tags;
}

TEST_F(AgentTest, AStopStoresWhatWasNotDelivered) {
  Step("send queue");
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(agent_->send_queue.Put(Sample(n)));
  // The timed flush: three failed calls, and the batch goes to the resend store.
  const std::string dir = config_.Get()->resend.datadir;
  ASSERT_TRUE(MoveClockUntil([&] { return Stored(dir).size() == 3; }));
  EXPECT_EQ(sender_.Calls().size(), 3u);

  // What is queued at the stop goes there too, no call made.
  for (int n = 3; n < 5; ++n) ASSERT_TRUE(agent_->send_queue.Put(Sample(n)));
  agent_->StoreUndelivered(2s);
  EXPECT_THAT(Tags(Stored(dir)), ElementsAre("n=0", "n=1", "n=2", "n=3", "n=4"));
  EXPECT_EQ(sender_.Calls().size(), 3u);
}

}  // namespace
}  // namespace agent
