// The heartbeat service goes away and comes back while the agent runs: the
// agent keeps working meanwhile (kernel-log rules stay in force, samples keep
// flowing) and its alive signals and plugin synchronisation resume on their own.

#include <filesystem>
#include <fstream>
#include <string>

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

// These are compared with the whole "method" field of the sinks' request logs.
constexpr const char* kAlive = "/kestrel3.HeartBeater/HeartbeatAlive";
constexpr const char* kItems = "/kestrel3.HeartBeater/MonitorItems";
constexpr const char* kRules = "/kestrel3.HeartBeater/KernelLogConf";

// Counts come from the log files and not from a live sink, so they can be asked for during the
// outage too.
class HeartbeatOutageTest : public FaultFixture {
 protected:
  size_t Requests(const std::string& sink, const char* method) const {
    return LoggedRequests(Path(sink + ".jsonl"), method).size();
  }
  // The number in the newest alive request, or -1 when the sink has logged none.
  int64_t LastAliveCount(const std::string& sink) const {
    const auto alive = LoggedRequests(Path(sink + ".jsonl"), kAlive);
    if (alive.empty()) return -1;
    const nlohmann::json& count = alive.back()["request"]["Count"];  // 64-bit numbers come as text
    return count.is_string() ? std::stoll(count.get<std::string>()) : count.get<int64_t>();
  }
  // An alarm sample of value 1: a kernel line matched a rule.
  bool Alarmed() const {
    // The tag carries the rule's ShortName, "oom"; samples of this metric with another value do
    // not count as a match.
    for (const auto& sample : SamplesOf("sys.host.kernel.log", "type=oom"))
      if (sample.value("Value", 0.0) == 1) return true;
    return false;
  }
};

// One sink serves the heartbeat, is stopped, and a second takes over its address with a changed
// plugin list, while the agent runs throughout.
TEST_F(HeartbeatOutageTest, AliveSignalsPluginsAndRulesResumeAfterTheServiceReturns) {
  const std::string root = MakeHostRoot();
  std::filesystem::create_directories(dir_ / "scripts");
  std::ofstream(dir_ / "scripts/back.sh") << "#!/bin/sh\necho '[{\"Value\": 3, \"Tags\": \"k=v\"}]'\n";
  // md5sum prints 32 hex digits before the file name. The digest is taken from the finished
  // script, so any edit to the script belongs above this line.
  const std::string md5 = RunProcess({"/usr/bin/md5sum", Path("scripts/back.sh")}).out.substr(0, 32);
  ScriptServer scripts(Path("scripts"));
  const nlohmann::json rules = {{{"Id", 1}, {"Name", "Out of memory"}, {"Content", ""}, {"ShortName", "oom"}}};
  // The plugin list starts empty, so a sample of the plugin can only come from the list handed out
  // later.
  nlohmann::json settings = {{"plugins", nlohmann::json::array()}, {"klog", rules}};

  // Samples go to a sink of their own that stays up during the outage, which is how the alarm can
  // be observed then.
  ASSERT_FALSE(StartNamedSink("requests", "127.0.0.1:0", {"/services/transfer"}, nullptr).empty());
  const std::string heartbeat = StartNamedSink("hb1", "127.0.0.1:0", {"/services/heartbeat"}, settings);
  ASSERT_FALSE(heartbeat.empty()) << ReadFile(Path("hb1.err"));
  // Intervals of one second keep both the first round and the recovery within the waits below.
  StartAgent({{"heartbeat", {{"interval", 1}, {"alive_interval", 1}}}}, {"AGENT_HOST_ROOT=" + root});
  ASSERT_TRUE(WaitFor([&] { return Requests("hb1", kAlive) >= 2 && Requests("hb1", kItems) >= 1; }, 60s))
      << ReadFile(Path("agent.err"));
  // The rules must have arrived before the sink stops, because the alarm during the outage depends
  // on them.
  ASSERT_GE(Requests("hb1", kRules), 1u);

  StopNamedSink("hb1");
  // Read after the stop, when the log is final, so no later signal to hb1 can raise the count.
  const int64_t count_before = LastAliveCount("hb1");
  // While the service is away the plugin list changes there, and the rules
  // already fetched keep matching.
  settings["plugins"] = {{{"Id", 7},
                          {"Frequency", 1},
                          {"ScriptName", "back.sh"},
                          {"ScriptMD5", md5},
                          {"MetricName", "faults.plugin.back"},
                          {"ReportType", 0},
                          {"ScriptTimeout", 5},
                          {"DownloadDomainName", scripts.Prefix()}}};
  // The kernel line is written only after the log shows the file was opened, so it reaches a
  // scanner that is already following it.
  ASSERT_TRUE(WaitFor([&] { return AgentLogHas("Tail file, firstopen or reopen,"); }, 30s))
      << "the scanner runs with the rules fetched before the outage";
  AppendKernelLine(root, "Out of memory: Killed process 4242 during the outage");
  EXPECT_TRUE(WaitFor([&] { return Alarmed(); }, 30s)) << "rules stay in force while the service is away";
  ASSERT_TRUE(testing_support::Alive(agent_->pid()));

  // The agent finds the service at the same address as before, while the new name gives an empty
  // request log: whatever hb2 has logged came after the return.
  ASSERT_EQ(StartNamedSink("hb2", heartbeat, {"/services/heartbeat"}, settings), heartbeat);
  EXPECT_TRUE(WaitFor([&] { return Requests("hb2", kAlive) >= 2; }, 60s)) << "alive signals resume";
  // If hb1 last saw 5, hb2 must see 6 or more; numbering that restarted at 1 would fail here.
  EXPECT_GT(LastAliveCount("hb2"), count_before) << "the alive numbering goes on";
  EXPECT_TRUE(WaitFor([&] { return Requests("hb2", kItems) >= 1; }, 30s)) << "plugin synchronisation resumes";
  // The tag "k=v" is the one the script prints, so a match shows that the script was fetched, run
  // and its output delivered.
  EXPECT_TRUE(WaitFor([&] { return !SamplesOf("faults.plugin.back", "k=v").empty(); }, 60s))
      << "the plugin handed out during the outage runs";
  if (testing_support::LongScale()) {  // the rule updater asks every 300 s
    EXPECT_TRUE(WaitFor([&] { return Requests("hb2", kRules) >= 1; }, 330s)) << "rule updates resume";
  }

  // A zero status shows that the agent still shuts down in order after losing and regaining the
  // service.
  EXPECT_EQ(StopAgent(), 0);
}

}  // namespace
}  // namespace agent
