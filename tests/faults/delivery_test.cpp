// Delivery under transfer faults, end to end with the built agent: the transfer
// service down for a while, flapping, the agent stopped with a full queue, and a
// resend file whose last line was torn by a kill. Each test counts the samples of
// the 1-second CPU family (one per series per second) against what arrived.
//
// Default run (short outages, part of the README's test command):
//   ctest --test-dir build -R FaultDeliveryTest --output-on-failure
// Long run (outages of several minutes, about 25 minutes in all):
//   AGENT_FAULT_SCALE=long build/tests/faults_test --gtest_filter='FaultDeliveryTest.*'
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_fixture.h"
#include "support/loopback.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing_support::AgentFixture;
using testing_support::ReadFile;
using testing_support::WaitForFileText;

constexpr const char* kCpu = "sys.host.cpu.";

class FaultDeliveryTest : public AgentFixture {
 protected:
  // Long outages fill many files: a longer split time keeps their number (and the
  // reader's pauses between files) down.
  nlohmann::json FaultConfig(int64_t split_time) const { return {{"resend", {{"splittime", split_time}}}}; }
  int64_t SplitTime() const { return LongScale() ? 30 : 3; }
  std::chrono::seconds RecoveryLimit() const { return LongScale() ? 1500s : 150s; }

  // Starts sink and agent and waits for the first CPU samples; their second.
  int64_t StartDelivering(const nlohmann::json& overrides) {
    address_ = StartSink("127.0.0.1:0");
    EXPECT_FALSE(address_.empty()) << ReadFile(Path("sink.err"));
    StartAgent(overrides);
    int64_t first = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
          for (const auto& sample : Samples())
            if (sample.value("Metric", "").rfind(kCpu, 0) == 0) {
              const int64_t second = sample.value("Timestamp", int64_t{0});
              first = first == 0 ? second : std::min(first, second);
            }
          return first > 0;
        },
        90s, 1s))
        << ReadFile(Path("agent.err"));
    return first;
  }

  size_t StoredLines() const {
    size_t lines = 0;
    for (const auto& [name, content] : ResendFiles()) lines += content.size();
    return lines;
  }

  static void Report(const std::string& what, const Coverage& c, int64_t seconds, int64_t recovery) {
    std::cout << "[fault] " << what << ": window " << seconds << " s, series " << c.series << ", expected "
              << c.expected << ", delivered " << c.delivered << ", duplicates " << c.duplicates << ", missing "
              << c.missing.size() << ", recovered in " << recovery << " s" << std::endl;
  }

  void StopWithQueuedSamples(int64_t queue_length);

  std::string address_;
};

// Stored records of the resend files, by metric|tags|timestamp; the lines that
// are not whole records are returned in `torn`.
std::multiset<std::string> StoredRecords(const std::map<std::string, std::vector<std::string>>& files,
                                         std::vector<std::string>* torn = nullptr) {
  std::multiset<std::string> records;
  for (const auto& [name, lines] : files)
    for (const auto& line : lines) {
      const auto doc = nlohmann::json::parse(line, nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) {
        if (torn) torn->push_back(line);
        continue;
      }
      records.insert(doc.value("Metric", "") + "|" + doc.value("Tags", "") + "|" +
                     std::to_string(doc.value("Timestamp", int64_t{0})));
    }
  return records;
}

// The value of the first statistic whose name starts with `name`, anywhere in the snapshot; -1 if none.
int64_t StatValue(const nlohmann::json& stats, const std::string& name) {
  if (!stats.is_object() && !stats.is_array()) return -1;
  for (const auto& [key, value] : stats.items()) {
    if (key.rfind(name, 0) == 0 && value.is_number()) return value.get<int64_t>();
    if (const int64_t found = StatValue(value, name); found >= 0) return found;
  }
  return -1;
}

TEST_F(FaultDeliveryTest, OutageAndFlappingLoseNoSample) {
  struct Phase {
    std::string name;
    int cycles;
    std::chrono::seconds down, up;
  };
  const std::vector<Phase> phases = LongScale() ? std::vector<Phase>{{"outage", 1, 300s, 0s}, {"flapping", 8, 20s, 10s}}
                                                : std::vector<Phase>{{"outage", 1, 15s, 0s}, {"flapping", 4, 4s, 4s}};
  const int64_t first = StartDelivering(FaultConfig(SplitTime()));
  ASSERT_GT(first, 0);

  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    const int64_t from = std::max(first, UnixNow() - 1);
    size_t most_stored = 0;
    for (int cycle = 0; cycle < phase.cycles; ++cycle) {
      StopSink();
      const auto up_again = std::chrono::steady_clock::now() + phase.down;
      while (std::chrono::steady_clock::now() < up_again) {
        most_stored = std::max(most_stored, StoredLines());
        Pause(1s);
      }
      ASSERT_EQ(StartSink(address_), address_) << ReadFile(Path("sink.err"));
      Pause(phase.up);
    }
    const int64_t back = UnixNow();
    const Coverage coverage = WaitForCoverage(kCpu, from, back, RecoveryLimit());
    Report(phase.name + " (" + std::to_string(most_stored) + " lines stored at most)", coverage, back - from + 1,
           UnixNow() - back);
    EXPECT_TRUE(coverage.missing.empty()) << coverage.missing.size() << " missing, first " << coverage.missing[0];
  }
  EXPECT_TRUE(WaitFor([&] { return ResendFiles().empty(); }, RecoveryLimit(), 1s)) << "delivered files are removed";
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
}

// Transfer down, samples queued, SIGTERM: what was queued is stored, and the next
// start delivers every stored record. With `queue_length` small the queue is at
// capacity when the signal comes (row tasks wait in Put), and the ticks that fell
// due meanwhile were never produced: only the stored records are checked then.
void FaultDeliveryTest::StopWithQueuedSamples(int64_t queue_length) {
  nlohmann::json config = FaultConfig(SplitTime());
  config["package"] = {{"queuelen", queue_length}};
  const int64_t first = StartDelivering(config);
  ASSERT_GT(first, 0);
  StopSink();
  Pause(LongScale() ? 120s : 8s);  // samples pile up in the queue (and, after three failures, in files)

  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(), 0) << "the agent ends on SIGTERM";
  const int64_t stopped = UnixNow();
  const auto stored = StoredRecords(ResendFiles());
  ASSERT_FALSE(stored.empty()) << "what was queued at the stop is in the resend store";
  EXPECT_NE(AgentLog().find("[cache][StoreAllAndStop] stored"), std::string::npos);

  ASSERT_EQ(StartSink(address_), address_) << ReadFile(Path("sink.err"));
  StartAgent(config);
  std::vector<std::string> not_arrived;
  EXPECT_TRUE(WaitFor(
      [&] {
        std::set<std::string> arrived;
        for (const auto& sample : Samples())
          arrived.insert(sample.value("Metric", "") + "|" + sample.value("Tags", "") + "|" +
                         std::to_string(sample.value("Timestamp", int64_t{0})));
        not_arrived.clear();
        for (const auto& record : stored)
          if (!arrived.contains(record)) not_arrived.push_back(record);
        return not_arrived.empty();
      },
      RecoveryLimit(), 1s))
      << not_arrived.size() << " of " << stored.size() << " stored records missing, first " << not_arrived[0];
  EXPECT_TRUE(WaitFor([&] { return ResendFiles().empty(); }, RecoveryLimit(), 1s));
  if (queue_length < 1000) return;
  // With what arrived before the stop, every second the first agent produced.
  const Coverage coverage = SecondsCoverage(kCpu, first, stopped - 2);
  Report("stop with queued samples (" + std::to_string(stored.size()) + " lines stored)", coverage,
         stopped - 2 - first + 1, 0);
  EXPECT_TRUE(coverage.missing.empty()) << coverage.missing.size() << " missing, first " << coverage.missing[0];
}

TEST_F(FaultDeliveryTest, StopWithQueuedSamplesKeepsEverySampleForTheNextStart) { StopWithQueuedSamples(100000); }

// Disabled until the stop lets go of row tasks that wait on a full queue: today
// SIGTERM joins them while they wait for room that no one will make.
TEST_F(FaultDeliveryTest, StopWithTheQueueAtCapacityEndsAndKeepsWhatWasQueued) { StopWithQueuedSamples(100); }

// A kill in the middle of a write leaves a torn last line. The next agent appends
// to that file while its split time lasts; the torn line must cost nothing but
// itself: it is skipped and counted, every whole record is delivered.
TEST_F(FaultDeliveryTest, TornLastLineIsSkippedAndCountedAndNothingElseLost) {
  const std::string fragment = R"({"Metric":"e2e.torn.4","Endpoint":"127.0.0.1","Val)";
  const int64_t now = UnixNow();
  std::filesystem::create_directories(dir_ / "resend");
  {
    std::ofstream file(dir_ / "resend" / std::to_string(now));
    for (int i = 1; i <= 3; ++i)
      file << R"({"Metric":"e2e.torn.)" << i << R"(","Endpoint":"127.0.0.1","Value":)" << i << R"(,"Timestamp":)" << now
           << R"(,"MetricType":"gauge","Frequency":1})"
           << "\n";
    file << fragment;  // no newline: the write was cut here
  }
  // The transfer service is down and the split time long: what this agent stores
  // goes into the torn file.
  StartAgent(FaultConfig(600));
  ASSERT_TRUE(WaitForFileText(Path("agent.out"), "start agent success", 60s)) << ReadFile(Path("agent.err"));
  Pause(5s);
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(), 0);
  const int64_t stopped = UnixNow();
  const auto files = ResendFiles();
  ASSERT_EQ(files.size(), 1u) << "the second agent appended to the torn file";
  std::vector<std::string> torn;
  const auto stored = StoredRecords(files, &torn);
  EXPECT_EQ(torn, std::vector<std::string>{fragment}) << "the torn fragment stays a line of its own";
  int64_t first_cpu = 0;
  for (const auto& record : stored)
    if (record.rfind(kCpu, 0) == 0) {
      const int64_t second = std::stoll(record.substr(record.rfind('|') + 1));
      first_cpu = first_cpu == 0 ? second : std::min(first_cpu, second);
    }
  ASSERT_GT(first_cpu, 0) << "the queued CPU samples were stored";

  ASSERT_FALSE(StartSink("127.0.0.1:0").empty()) << ReadFile(Path("sink.err"));
  const int port = testing_support::UnusedLoopbackPort();
  StartAgent({{"resend", {{"splittime", 3}}}, {"http", {{"enabled", true}, {"listen_port", port}}}});
  EXPECT_TRUE(WaitFor([&] { return ResendFiles().empty(); }, RecoveryLimit(), 1s)) << "the file is delivered";
  std::set<std::string> torn_arrived;
  for (const auto& sample : Samples())
    if (sample.value("Metric", "").rfind("e2e.torn.", 0) == 0) torn_arrived.insert(sample.value("Metric", ""));
  EXPECT_EQ(torn_arrived, (std::set<std::string>{"e2e.torn.1", "e2e.torn.2", "e2e.torn.3"}));
  const Coverage coverage = SecondsCoverage(kCpu, first_cpu, stopped - 2);
  Report("torn resend line", coverage, stopped - 2 - first_cpu + 1, 0);
  EXPECT_TRUE(coverage.missing.empty()) << coverage.missing.size() << " missing, first " << coverage.missing[0];

  EXPECT_NE(AgentLog().find(R"([receiver][ReadThroughBuff] unmarshal failed, content: {"Metric":"e2e.torn.4")"),
            std::string::npos);
  const std::string stats = HttpGet(port, "/api/stats");
  EXPECT_EQ(StatValue(nlohmann::json::parse(stats, nullptr, false), "kestrel3.fill.point.unmarshall.failed.nums"), 1)
      << stats;
}

}  // namespace
}  // namespace agent
