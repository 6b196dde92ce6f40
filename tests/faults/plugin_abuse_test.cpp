// Plugins that misbehave: one that forks a hundred children and waits for them,
// one whose hundred children outlive it, one that prints 100 MB, one that never
// exits. The agent stays small, and once the plugins are withdrawn, or the agent
// stopped, nothing of theirs is left running.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "faults/fault_fixture.h"
#include "plugins/script_server.h"
#include "support/loopback.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing_support::FaultFixture;
using testing_support::ProcessesWith;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::ScriptServer;

// The agent's peak resident size must stay below this while the plugins run.
constexpr int64_t kPeakRssLimitKib = 160 * 1024;

struct Misbehaviour {
  std::string script;  // file name
  std::string body;
  std::string marker;  // found in the argument list of every process it leaves
};

const std::vector<Misbehaviour>& Misbehaviours() {
  static const std::vector<Misbehaviour> all{
      {"forker.sh", "#!/bin/sh\nfor i in $(seq 100); do sleep 86421 & done\nwait\n", "86421"},
      {"detacher.sh", "#!/bin/sh\nfor i in $(seq 100); do sleep 86422 </dev/null >/dev/null 2>&1 & done\necho '[]'\n",
       "86422"},
      {"flood.sh", "#!/bin/sh\nhead -c 100086423 /dev/zero | tr '\\0' x\n", "100086423"},
      {"sleeper.sh", "#!/bin/sh\nsleep 86424\n", "86424"},
  };
  return all;
}

class PluginAbuseTest : public FaultFixture {
 protected:
  nlohmann::json Items(const std::string& prefix) const {
    nlohmann::json items = nlohmann::json::array();
    int id = 1;
    for (const auto& m : Misbehaviours()) {
      const std::string md5 = RunProcess({"/usr/bin/md5sum", Path("scripts/" + m.script)}).out.substr(0, 32);
      items.push_back({{"Id", id++},
                       {"Frequency", 2},
                       {"ScriptName", m.script},
                       {"ScriptMD5", md5},
                       {"MetricName", "faults." + m.script},
                       {"ReportType", 0},
                       {"ScriptTimeout", 2},
                       {"DownloadDomainName", prefix}});
    }
    return items;
  }
  std::vector<pid_t> Leftovers() const {
    std::vector<pid_t> pids;
    for (const auto& m : Misbehaviours())
      for (pid_t pid : ProcessesWith(m.marker)) pids.push_back(pid);
    return pids;
  }
  // Runs of `script` that ended: its latency entry and its failures in /api/stats.
  bool RanTwice(int port, const Misbehaviour& m) const {
    const auto failed = Stat(port, "plugin", "kestrel3.collect.plugin.failed.num");
    if (m.script == "detacher.sh") return SamplesOf("sys.host.plugin.timeout", "plugin=faults.detacher.sh").size() >= 2;
    return failed.is_object() && failed.value(m.script, 0) >= 2;
  }
};

TEST_F(PluginAbuseTest, NothingIsLeftRunningAndTheAgentStaysSmall) {
  std::filesystem::create_directories(dir_ / "scripts");
  for (const auto& m : Misbehaviours()) {
    std::ofstream(dir_ / "scripts" / m.script) << m.body;
    markers_.push_back(m.marker);
  }
  ScriptServer scripts(Path("scripts"));
  const int port = testing_support::UnusedLoopbackPort();
  ASSERT_FALSE(StartNamedSink("requests", "127.0.0.1:0", {"/services/transfer", "/services/heartbeat"},
                              {{"plugins", Items(scripts.Prefix())}})
                   .empty());
  StartAgent({{"heartbeat", {{"interval", 1}}}, {"http", {{"enabled", true}, {"listen_port", port}}}});

  int64_t peak_seen = 0;
  const auto all_ran = [&] {
    peak_seen = std::max(peak_seen, testing_support::StatusKib(agent_->pid(), "VmRSS"));
    return std::all_of(Misbehaviours().begin(), Misbehaviours().end(),
                       [&](const Misbehaviour& m) { return RanTwice(port, m); });
  };
  ASSERT_TRUE(WaitFor(all_ran, 90s)) << AgentLogText().substr(0, 20000);
  const int64_t peak = testing_support::StatusKib(agent_->pid(), "VmHWM");
  std::cout << "[faults] plugins: agent peak RSS " << peak / 1024 << " MiB (" << peak_seen / 1024
            << " MiB seen while polling)\n";
  EXPECT_LT(peak, kPeakRssLimitKib);

  WriteSinkSettings("requests", {{"plugins", nlohmann::json::array()}});
  EXPECT_TRUE(WaitFor([&] { return Leftovers().empty(); }, 30s))
      << Leftovers().size() << " plugin processes left after the plugins were withdrawn";
  ASSERT_TRUE(testing_support::Alive(agent_->pid()));

  EXPECT_EQ(StopAgent(), 0);
}

// Needs the agent's way out to call agent.commands.KillForGood() (main.cpp);
// until then a plugin in the middle of its run outlives the agent.
TEST_F(PluginAbuseTest, NoPluginOutlivesTheAgent) {
  std::filesystem::create_directories(dir_ / "scripts");
  for (const auto& m : Misbehaviours()) {
    std::ofstream(dir_ / "scripts" / m.script) << m.body;
    markers_.push_back(m.marker);
  }
  ScriptServer scripts(Path("scripts"));
  ASSERT_FALSE(StartNamedSink("requests", "127.0.0.1:0", {"/services/transfer", "/services/heartbeat"},
                              {{"plugins", Items(scripts.Prefix())}})
                   .empty());
  StartAgent({{"heartbeat", {{"interval", 1}}}});
  ASSERT_TRUE(WaitFor([&] { return !ProcessesWith("86424").empty(); }, 60s)) << "the sleeper runs";
  EXPECT_EQ(StopAgent(), 0);
  EXPECT_TRUE(WaitFor([&] { return Leftovers().empty(); }, 10s))
      << Leftovers().size() << " plugin processes outlived the agent";
}

}  // namespace
}  // namespace agent
