// Plugin samples through a transfer outage, end to end with the built agent: a
// numeric plugin and a text plugin run every 2 s, each printing a run counter, while
// the transfer service (an agent-sink of its own; the heartbeat service stays up
// and keeps handing out the plugins) is stopped for two minutes. Once it is back,
// every run's samples arrive exactly once: the numeric ones through the send queue
// and the resend store, the text ones through the courier and their own resend files.
//
//   ctest --test-dir build -R PluginOutageTest --output-on-failure
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "faults/fault_fixture.h"
#include "plugins/script_server.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing_support::FaultFixture;
using testing_support::LoggedRequests;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::ScriptServer;

constexpr const char* kNumeric = "faults.outage.numeric";
constexpr const char* kText = "faults.outage.text";
constexpr const char* kRunStatus = "sys.host.plugin.timeout";
constexpr auto kOutage = 120s;
constexpr auto kRecoveryLimit = 300s;

// Arrivals of one plugin: run number -> how many times its sample arrived, and for
// the numeric plugin the run-status samples by second.
struct Arrivals {
  std::map<int64_t, int> runs;
  std::map<int64_t, int> status_seconds;
  std::map<int64_t, int64_t> run_seconds;  // run -> its second
};

class PluginOutageTest : public FaultFixture {
 protected:
  // A script that counts its runs in a file of its own and prints the count in
  // its sample's tags (and, for text, in the value).
  std::string Script(const std::string& name, bool text) const {
    const std::string counter = Path(name + ".count");
    const std::string value = text ? R"(\"run $n\")" : "$n";
    return "#!/bin/sh\nn=$(( $(cat " + counter + " 2>/dev/null || echo 0) + 1 ))\necho $n > " + counter +
           "\necho \"[{\\\"Value\\\": " + value + ", \\\"Tags\\\": \\\"run=$n\\\"}]\"\n";
  }
  nlohmann::json Plugin(int id, const std::string& name, const std::string& metric, int report_type,
                        const std::string& prefix) const {
    const std::string md5 = RunProcess({"/usr/bin/md5sum", Path("scripts/" + name)}).out.substr(0, 32);
    return {{"Id", id},
            {"Frequency", 2},
            {"ScriptName", name},
            {"ScriptMD5", md5},
            {"MetricName", metric},
            {"ReportType", report_type},
            {"ScriptTimeout", 10},
            {"DownloadDomainName", prefix}};
  }
  // The runs so far (read again while a run is rewriting the file).
  int64_t RunsSoFar(const std::string& name) const {
    std::string text;
    WaitFor([&] { return !(text = ReadFile(Path(name + ".count"))).empty(); }, 5s, 10ms);
    return text.empty() ? 0 : std::stoll(text);
  }
  static int64_t RunOf(const nlohmann::json& sample) {
    const std::string tags = sample.value("Tags", "");
    return tags.rfind("run=", 0) == 0 ? std::stoll(tags.substr(4)) : 0;
  }

  Arrivals Arrived(const std::string& method, const std::string& metric) const {
    Arrivals arrivals;
    for (const auto& request : LoggedRequests(Path("transfer.jsonl"), method))
      for (const auto& sample : request["request"].value("MetricValues", nlohmann::json::array())) {
        const std::string name = sample.value("Metric", "");
        if (name == metric) {
          ++arrivals.runs[RunOf(sample)];
          arrivals.run_seconds[RunOf(sample)] = sample.value("Timestamp", int64_t{0});
        } else if (name == kRunStatus && sample.value("Tags", "") == "plugin=" + metric) {
          ++arrivals.status_seconds[sample.value("Timestamp", int64_t{0})];
        }
      }
    return arrivals;
  }

  // Runs 1 to `last` whose samples did not arrive exactly once (a run-status
  // sample of its second included, when `with_status`), and later runs that
  // arrived more than once.
  static std::vector<std::string> NotOnce(const Arrivals& arrivals, int64_t last, bool with_status) {
    std::vector<std::string> wrong;
    for (const auto& [run, count] : arrivals.runs)
      if (run > last && count > 1)
        wrong.push_back("run " + std::to_string(run) + " arrived " + std::to_string(count) + " times");
    for (int64_t run = 1; run <= last; ++run) {
      const auto it = arrivals.runs.find(run);
      const int count = it == arrivals.runs.end() ? 0 : it->second;
      if (count != 1) wrong.push_back("run " + std::to_string(run) + " arrived " + std::to_string(count) + " times");
      if (!with_status || count == 0) continue;
      const auto status = arrivals.status_seconds.find(arrivals.run_seconds.at(run));
      const int statuses = status == arrivals.status_seconds.end() ? 0 : status->second;
      if (statuses != 1)
        wrong.push_back("run status of run " + std::to_string(run) + " arrived " + std::to_string(statuses) + " times");
    }
    return wrong;
  }
};

TEST_F(PluginOutageTest, EveryRunOfANumericAndATextPluginArrivesExactlyOnceAfterTwoMinutesDown) {
  std::filesystem::create_directories(dir_ / "scripts");
  std::ofstream(dir_ / "scripts" / "numeric.sh") << Script("numeric", false);
  std::ofstream(dir_ / "scripts" / "text.sh") << Script("text", true);
  ScriptServer scripts(Path("scripts"));
  const nlohmann::json plugins = {Plugin(1, "numeric.sh", kNumeric, 0, scripts.Prefix()),
                                  Plugin(2, "text.sh", kText, 1, scripts.Prefix())};
  ASSERT_FALSE(StartNamedSink("hbs", "127.0.0.1:0", {"/services/heartbeat"}, {{"plugins", plugins}}).empty())
      << ReadFile(Path("hbs.err"));
  const std::string transfer = StartNamedSink("transfer", "127.0.0.1:0", {"/services/transfer"}, nullptr);
  ASSERT_FALSE(transfer.empty()) << ReadFile(Path("transfer.err"));
  // Few collector samples, so that the resend files hold mostly the plugin's; a
  // split time that makes a handful of files out of the outage.
  const nlohmann::json slow = {{"cpu", 60}, {"net", 60}, {"mem", 60}, {"load", 60}, {"diskio", 60}, {"agent", 60}};
  StartAgent({{"heartbeat", {{"interval", 1}}},
              {"transfer", {{"interval", 60}}},
              {"interval", slow},
              {"resend", {{"splittime", 20}}}});

  const auto both_arrived = [&] {
    return !Arrived("/kestrel3.Transfer/Update", kNumeric).runs.empty() &&
           !Arrived("/kestrel3.Transfer/StringUpdate", kText).runs.empty();
  };
  ASSERT_TRUE(WaitFor(both_arrived, 90s)) << AgentLogText().substr(0, 20000);

  StopNamedSink("transfer");
  const int64_t numeric_before = RunsSoFar("numeric"), text_before = RunsSoFar("text");
  Pause(kOutage);
  const int64_t numeric_runs = RunsSoFar("numeric"), text_runs = RunsSoFar("text");
  ASSERT_GE(numeric_runs - numeric_before, 50) << "the numeric plugin ran through the outage";
  ASSERT_GE(text_runs - text_before, 50) << "the text plugin ran through the outage";
  ASSERT_EQ(StartNamedSink("transfer", transfer, {"/services/transfer"}, nullptr), transfer)
      << ReadFile(Path("transfer.err"));
  const auto back = std::chrono::steady_clock::now();

  std::vector<std::string> numeric_wrong, text_wrong;
  const bool complete = WaitFor(
      [&] {
        numeric_wrong = NotOnce(Arrived("/kestrel3.Transfer/Update", kNumeric), numeric_runs, true);
        text_wrong = NotOnce(Arrived("/kestrel3.Transfer/StringUpdate", kText), text_runs, false);
        return numeric_wrong.empty() && text_wrong.empty();
      },
      kRecoveryLimit, 1s);
  const auto recovery = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - back);
  std::cout << "[fault] plugin outage: " << numeric_runs << " numeric and " << text_runs << " text runs, "
            << numeric_wrong.size() + text_wrong.size() << " not exactly once, complete in " << recovery.count()
            << " s after transfer returned" << std::endl;
  EXPECT_TRUE(complete);
  EXPECT_TRUE(numeric_wrong.empty()) << numeric_wrong.size() << " numeric runs wrong, first: " << numeric_wrong[0];
  EXPECT_TRUE(text_wrong.empty()) << text_wrong.size() << " text runs wrong, first: " << text_wrong[0];
  const auto files_left = [&] {
    size_t files = 0;
    for (const char* dir : {"resend", "resend_text"})
      if (std::filesystem::exists(dir_ / dir))
        files += std::distance(std::filesystem::directory_iterator(dir_ / dir), {});
    return files;
  };
  EXPECT_TRUE(WaitFor([&] { return files_left() == 0; }, 60s)) << files_left() << " resend files left";
  EXPECT_EQ(StopAgent(), 0);
}

}  // namespace
}  // namespace agent
