// Every built-in metric family, a plugin sample and a kernel-log alarm reach the
// transfer service from the built agent, with the agent's endpoint, the right
// tags and frequency, and values of one decimal place.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command/command_runner.h"
#include "e2e/agent_fixture.h"
#include "plugins/script_server.h"
#include "support/commands.h"
#include "support/loopback.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing_support::AgentFixture;
using testing_support::KernelLine;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::ScriptServer;

class FamiliesTest : public AgentFixture {
 protected:
  // A host root whose /proc, /sys, /etc, /dev and /run are the real ones and whose
  // /var/log/messages is a file of the test's own.
  std::string MakeHostRoot() {
    const std::filesystem::path root = dir_ / "root";
    std::filesystem::create_directories(root / "var/log");
    for (const char* dir : {"proc", "sys", "etc", "dev", "run"})
      std::filesystem::create_directory_symlink("/" + std::string(dir), root / dir);
    // Without an offset record the scanner starts after the file's first line.
    std::ofstream(root / "var/log/messages") << KernelLine("e2e-host", "e2e: boot");
    return root.string();
  }

  // Samples by metric name, the last of each kept.
  std::map<std::string, nlohmann::json> LastByMetric() const {
    std::map<std::string, nlohmann::json> last;
    for (const auto& sample : Samples()) last[sample.value("Metric", "")] = sample;
    return last;
  }

  // The first sample of `metric` whose tags contain `tag`, or null.
  nlohmann::json Find(const std::string& metric, const std::string& tag) const {
    for (const auto& sample : Samples())
      if (sample.value("Metric", "") == metric && sample.value("Tags", "").find(tag) != std::string::npos)
        return sample;
    return nullptr;
  }
};

TEST_F(FamiliesTest, EveryFamilyAPluginSampleAndAKernelAlarmArrive) {
  const std::string root = MakeHostRoot();
  command::Command watched = testing_support::TestCommands().Start({.argv = {"sleep", "86404"}});
  testing_support::LoopbackListener port;

  std::filesystem::create_directories(dir_ / "scripts");
  const std::string script = "#!/bin/sh\necho '[{\"Value\": 42.25, \"Tags\": \"k=v\"}]'\n";
  std::ofstream(dir_ / "scripts/e2e_plugin.sh") << script;
  const std::string md5 = RunProcess({"/usr/bin/md5sum", Path("scripts/e2e_plugin.sh")}).out.substr(0, 32);
  ScriptServer scripts(Path("scripts"));

  const nlohmann::json settings = {
      {"plugins",
       {{{"Id", 1},
         {"Frequency", 2},
         {"ScriptName", "e2e_plugin.sh"},
         {"ScriptMD5", md5},
         {"MetricName", "e2e.plugin.value"},
         {"ReportType", 0},
         {"ScriptTimeout", 5},
         {"DownloadDomainName", scripts.Prefix()}}}},
      {"processes", {{{"ProcessName", "86404"}, {"ProcessType", 2}}}},
      {"ports", {port.port()}},
      {"klog", {{{"Id", 1}, {"Name", "Out of memory"}, {"Content", "the OOM killer ran"}, {"ShortName", "oom"}}}},
  };
  ASSERT_FALSE(StartSink("127.0.0.1:0", settings).empty()) << ReadFile(Path("sink.err"));
  StartAgent({{"heartbeat", {{"interval", 1}}},
              {"transfer", {{"interval", 2}}},
              {"interval", {{"cpu", 2}, {"agent", 2}}},
              {"plugin", {{"dir", Path("plugins") + "/"}, {"wget", scripts.Prefix() + "e2e_plugin.sh"}}}},
             {"AGENT_HOST_ROOT=" + root});

  // The watch lists arrive with the first plugin synchronisation; then the kernel line.
  const std::string pid_tag = "pid=" + std::to_string(watched.pid());
  ASSERT_TRUE(WaitFor([&] { return !Find("sys.host.process.rss", pid_tag).is_null(); }, 60s))
      << ReadFile(Path("agent.err"));
  std::ofstream(root + "/var/log/messages", std::ios::app)
      << KernelLine("e2e-host", "Out of memory: Killed process 4242");

  struct Expected {
    std::string metric;
    std::string tag;  // a fragment of the tags, "" for any
    int64_t frequency;
  };
  const std::vector<Expected> expected{
      {"sys.host.cpu.usage", "", 2},
      {"sys.host.memory.used", "", 1},
      {"sys.host.loadavg1min", "", 1},
      {"sys.host.disk.df.used", "mount=", 2},
      {"sys.host.disk.io.util", "", 1},
      {"sys.host.net.in.bytes", "iface=", 1},
      {"sys.host.open.file.used", "", 2},
      {"sys.host.port.alive", "port=" + std::to_string(port.port()), 2},
      {"sys.host.tcp.establish.count", "", 2},
      {"sys.host.topprocess.cpu.usage", "pid=", 2},
      {"sys.host.process.alive", "process=86404," + pid_tag + ",type=arg", 2},
      {"sys.host.process.count.status.s", "", 2},
      {"sys.host.process.count", "", 2},
      {"sys.host.agent.alive", "", 2},
      {"sys.host.agent.addr.resolution", "", 2},
      {"sys.host.agent.retry", "", 2},
      {"sys.host.filled.data.volume", "", 2},
      {"sys.host.kernel.log", "type=oom", 2},
      {"sys.host.plugin.timeout", "", 2},
  };
  const auto missing = [&] {
    std::vector<std::string> absent;
    for (const Expected& e : expected)
      if (Find(e.metric, e.tag).is_null()) absent.push_back(e.metric);
    return absent;
  };
  ASSERT_TRUE(WaitFor([&] { return missing().empty(); }, 90s)) << "missing " << missing().front();

  for (const Expected& e : expected) {
    const nlohmann::json sample = Find(e.metric, e.tag);
    EXPECT_EQ(sample.value("Endpoint", ""), "127.0.0.1") << e.metric;
    EXPECT_EQ(sample.value("Frequency", int64_t{0}), e.frequency) << e.metric << " " << sample;
    const double value = sample.value("Value", 0.0);
    EXPECT_NEAR(value * 10, std::round(value * 10), 1e-6) << e.metric << " has more than one decimal";
  }
  EXPECT_EQ(Find("sys.host.port.alive", "port=").value("Value", 0.0), 1);
  EXPECT_EQ(Find("sys.host.agent.addr.resolution", "").value("Value", 0.0), 0);  // a zero value is left out
  // A plugin's values are its own: stamped, not rounded.
  const nlohmann::json plugin = Find("e2e.plugin.value", "k=v");
  EXPECT_EQ(plugin.value("Value", 0.0), 42.25);
  EXPECT_EQ(plugin.value("Endpoint", ""), "127.0.0.1");
  EXPECT_EQ(plugin.value("Frequency", int64_t{0}), 2);
  // The alarm: one sample of 1 for the matched line.
  const auto alarmed = [&] {
    for (const auto& sample : Samples())
      if (sample.value("Metric", "") == "sys.host.kernel.log" && sample.value("Value", 0.0) == 1) return true;
    return false;
  };
  EXPECT_TRUE(WaitFor(alarmed, 30s)) << ReadFile(Path("log/agent.log"));

  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
}

}  // namespace
}  // namespace agent
