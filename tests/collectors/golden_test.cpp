// One whole collection pass over a fixture host tree on a manual clock: every row of
// the collector table, in order, with every sample's name, tags and value, compared
// with tests/fixtures/golden/one_pass.txt. A change to any reported value shows in
// that one file's diff. The collectors and the readings they compute from are those
// of collectors::Families, the object the agent builds, refreshed as the families
// declare it.
//
// Every sample of the pass is also held to the record of every metric (name, tag
// keys, type), which docs/metrics.md shows.
//
// After an intended change, rewrite the file and read its diff:
//   AGENT_UPDATE_GOLDEN=1 build/tests/collectors_test --gtest_filter='GoldenPassTest.*'
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "collectors/collector_table.h"
#include "collectors/families.h"
#include "core/config.h"
#include "metric/sample_text.h"
#include "support/commands.h"
#include "support/log_capture.h"
#include "support/metric_record.h"
#include "support/stepping_clock.h"
#include "support/temp_tree.h"

namespace agent::collectors {
namespace {

namespace fs = std::filesystem;

const std::string kGoldenDir = std::string(AGENT_FIXTURES_DIR) + "/golden";
constexpr int32_t kAgentPid = 4242;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Copies `from` over the tree, file by file (links as links).
void Overlay(const std::string& from, const std::string& root) {
  fs::copy(from, root,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
}

class GoldenPassTest : public testing::Test {
 protected:
  GoldenPassTest() {
    Overlay(kGoldenDir + "/host", tree_.root());
    clock_.Set(Clock::SysTime(std::chrono::seconds(1700086400)));  // a day after the fixture's boot
    config_.Update([](GlobalConfig& c) {
      c.ip = "10.0.0.1";
      c.collector.file_sys.file_system.white_list = {".*"};
      c.collector.disk_stats.device_name.white_list = {"^sd"};
    });
    watch_list_.SetPorts({22, 8080, 9999});
    watch_list_.SetProcesses({{"java", 1}, {"nginx", 1}});
    families_.Register(set_);
  }

  // Runs the families' refreshes of `period`, in their order.
  void Refresh(RefreshPeriod period) {
    for (const agent::Refresh& refresh : families_.Refreshes())
      if (refresh.period == period) ASSERT_TRUE(refresh.run({}).ok());
  }

  // The history loops' readings: one, a second on the clock, the files moved on,
  // and another, so that every rate and share has a window; then one measurement
  // of the processes' CPU.
  void TakeTwoReadings() {
    for (int reading = 0; reading < 2; ++reading) {
      if (reading == 1) {
        clock_.Advance(std::chrono::seconds(1));
        Overlay(kGoldenDir + "/later", tree_.root());
      }
      Refresh(RefreshPeriod::kEverySecond);
      Refresh(RefreshPeriod::kNetInterval);
    }
    Refresh(RefreshPeriod::kHalfTransferInterval);
    Refresh(RefreshPeriod::kAgentInterval);
  }

  // Every row in table order; each collector's name, then its samples one a line.
  // The busy-process list's window moves two processes on (top_window/).
  std::string OnePass() {
    clock_.on_sleep = [this] { Overlay(kGoldenDir + "/top_window", tree_.root()); };
    std::string text;
    const CollectorTable table = BuildCollectorTable(*config_.Get(), set_);
    for (size_t row = 0; row < table.size(); ++row) {
      for (const Collector& collector : table[row].collectors) {
        text += "row " + std::to_string(row + 1) + " " + collector.name;
        const CollectResult samples = collector.run();
        if (!samples) {
          text += ": nothing\n";
          continue;
        }
        text += ": " + std::to_string(samples->size()) + "\n";
        for (const MetricValue& sample : *samples) text += "  " + ProtoText(sample) + "\n";
        seen_.insert(seen_.end(), samples->begin(), samples->end());
      }
    }
    return text;
  }

  testing_support::LogCapture log_;
  testing_support::TempTree tree_;
  testing_support::SteppingClock clock_;
  ConfigStore config_;
  prometheus::Registry registry_;
  MirrorGauges gauges_{registry_};
  WatchList watch_list_;
  std::atomic<int64_t> retries_{2}, gray_retries_{0};
  CollectorContext context_{config_, tree_.paths(), gauges_, clock_, "5.10.0-21-amd64"};
  Families families_{context_,
                     watch_list_,
                     {retries_, gray_retries_},
                     kAgentPid,
                     [] { return absl::StatusOr<std::string>(absl::NotFoundError("process not exist")); },
                     [](const std::string&, std::chrono::milliseconds) { return false; }};
  CollectorSet set_;
  std::vector<MetricValue> seen_;  // every sample of OnePass()
};

TEST_F(GoldenPassTest, OnePassReportsExactlyTheCheckedInSamples) {
  TakeTwoReadings();
  const std::string got = OnePass();
  const std::string path = kGoldenDir + "/one_pass.txt";
  if (std::getenv("AGENT_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path) << got;
    GTEST_SKIP() << "rewrote " << path;
  }
  EXPECT_EQ(got, ReadText(path)) << "AGENT_UPDATE_GOLDEN=1 rewrites " << path << " (then read its diff)";
}

// The metrics this pass cannot produce, each held to the record by the unit test
// that produces it: the fixture host has no mounts (disk_space_test), no kernel
// log (klog scanner_test), no plugin (plugin_runner_test) and no updater process
// (machine agent_self_test).
const std::set<std::string_view> kRecordCheckedElsewhere{"sys.host.disk.df.used",
                                                         "sys.host.disk.df.free",
                                                         "sys.host.disk.df.used.percent",
                                                         "sys.host.disk.df.free.percent",
                                                         "sys.host.disk.fs.ro",
                                                         "sys.host.disk.inodes.free",
                                                         "sys.host.disk.inodes.used",
                                                         "sys.host.disk.inodes.free.percent",
                                                         "sys.host.disk.inodes.used.percent",
                                                         "sys.host.kernel.log",
                                                         "sys.host.plugin.timeout",
                                                         "sys.host.agentupdate.cpu.usage",
                                                         "sys.host.agentupdate.memory.used"};

// Every sample has the record's name, tag keys and type; and every record entry
// is produced here or by one of the tests named above.
TEST_F(GoldenPassTest, EverySampleIsOneTheRecordDescribes) {
  TakeTwoReadings();
  OnePass();
  std::set<std::string_view> covered(kRecordCheckedElsewhere);
  for (const MetricValue& sample : seen_) {
    EXPECT_TRUE(testing_support::Recorded(sample));
    if (const auto* record = catalogue::FindMetricRecord(sample.metric)) covered.insert(record->metric.name);
  }
  std::set<std::string_view> recorded;
  for (const catalogue::MetricRecord& record : catalogue::MetricRecords()) recorded.insert(record.metric.name);
  EXPECT_EQ(covered, recorded);
}

}  // namespace
}  // namespace agent::collectors
