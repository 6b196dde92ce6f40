// The whole daemon's life: every start-up step in its order, every long-lived
// task at work afterwards, a sample pushed with `agent -u` delivered, and a
// clean exit on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_fixture.h"
#include "support/loopback.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAreArray;
using testing_support::AgentFixture;
using testing_support::ReadFile;
using testing_support::RunProcess;

// Runs the built agent as a child process and judges it from outside, by the files it and the sink
// write, its exit status and its HTTP answers. The two helpers keep no state: each call reads the
// files again, so a test can poll one inside WaitFor until slow work shows up. Tests start the
// sink, where they need it, before the agent, wait for a sign that the agent is up, and only then
// send signals, pushes or reloads. Each ends with SIGTERM and expects exit status 0, which a child
// killed at the time limit can't give.
class LifecycleTest : public AgentFixture {
 protected:
  // Read while the sink may still be writing: a half-written last line parses to a discarded value
  // instead of throwing, is skipped, and counts on a later poll. Without the file the set is
  // empty.
  std::set<std::string> Methods() const {
    std::set<std::string> methods;
    std::ifstream in(Path("requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      const auto doc = nlohmann::json::parse(line, nullptr, false);
      if (!doc.is_discarded()) methods.insert(doc.value("method", ""));
    }
    return methods;
  }
  // Call it once the agent has made its log directory, since directory_iterator throws on a
  // missing one. Steps keep their order within a file, but files are visited in no specified
  // order, so the result shows the start-up order only while all step lines sit in one file.
  std::vector<std::string> StartUpSteps() const {
    std::vector<std::string> steps;
    const std::regex step(R"(\[main\] start-up step: (.*))");
    std::ifstream in(Path("log/agent.log"));
    for (const auto& entry : std::filesystem::directory_iterator(Path("log"))) {
      std::ifstream log(entry.path());
      for (std::string line; std::getline(log, line);) {
        std::smatch match;
        if (std::regex_search(line, match, step)) steps.push_back(match[1]);
      }
    }
    return steps;
  }
};

TEST_F(LifecycleTest, StartsInOrderRunsEveryTaskDeliversAPushAndStopsCleanly) {
  ASSERT_FALSE(StartSink("127.0.0.1:0").empty()) << ReadFile(Path("sink.err"));
  const int port = testing_support::UnusedLoopbackPort();
  StartAgent(
      {{"heartbeat", {{"interval", 1}, {"alive_interval", 1}}}, {"http", {{"enabled", true}, {"listen_port", port}}}});

  // The steps below are read once, without polling, so the success line has to be seen first.
  ASSERT_TRUE(
      WaitFor([&] { return ReadFile(Path("agent.out")).find("start agent success") != std::string::npos; }, 60s))
      << ReadFile(Path("agent.err"));
  // ElementsAreArray wants the exact list: a step added, dropped or moved in the agent fails here
  // until this list follows.
  EXPECT_THAT(StartUpSteps(),
              ElementsAreArray({"name service", "local address", "connection pools", "cgroup switch",
                                "kernel-log rules", "stop signals", "send queue", "collector table", "history loops",
                                "kernel-log scanner", "resend readers", "plugins", "heartbeat reports", "log sweep",
                                "http", "collectors", "cgroup limits"}));

  // Every task that talks to the central side has done so.
  const std::set<std::string> expected{"/kestrel3.Transfer/Update", "/kestrel3.HeartBeater/KernelLogConf",
                                       "/kestrel3.HeartBeater/HeartbeatAlive", "/kestrel3.HeartBeater/MonitorItems",
                                       "/kestrel3.HeartBeater/ReportVersion"};
  // std::includes needs both ranges sorted, which std::set provides. Further methods in the log do
  // no harm; just the five expected ones must be there.
  const auto all_seen = [&] {
    const std::set<std::string> methods = Methods();
    return std::includes(methods.begin(), methods.end(), expected.begin(), expected.end());
  };
  EXPECT_TRUE(WaitFor(all_seen, 60s));

  // A local program's sample, through the agent's own upload client.
  const std::string body = R"([{"Metric":"e2e.pushed","Endpoint":"127.0.0.1","Value":7.5,"Tags":"from=test"}])";
  // Runs a second, short-lived process of the same binary with the same config file while the
  // daemon is up. RunProcess returns after it has ended, so status and output are complete here.
  const auto pushed = RunProcess({AGENT_BINARY, "-c", Path("cfg.json"), "-u", "-d", body});
  EXPECT_EQ(pushed.exit_status, 0) << pushed.out << pushed.err;
  EXPECT_EQ(pushed.out, "success\n");
  // Comparing doubles with == is sound here because 7.5 has an exact binary form.
  const auto arrived = [&] {
    for (const auto& sample : Samples())
      if (sample.value("Metric", "") == "e2e.pushed" && sample.value("Value", 0.0) == 7.5) return true;
    return false;
  };
  EXPECT_TRUE(WaitFor(arrived, 30s));

  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
  // Read after Wait, when the process has ended and can write no more to the log.
  EXPECT_NE(ReadFile(Path("log/fatal.log")).find("[main] stopping agent ok"), std::string::npos);
}

TEST_F(LifecycleTest, SighupReloadsAGoodFileAndRefusesABadOneWithoutStopping) {
  const int port = testing_support::UnusedLoopbackPort();
  const nlohmann::json http = {{"http", {{"enabled", true}, {"listen_port", port}}}};
  StartAgent(http);
  ASSERT_TRUE(
      WaitFor([&] { return ReadFile(Path("agent.out")).find("start agent success") != std::string::npos; }, 60s))
      << ReadFile(Path("agent.err"));
  const auto shows = [&](const std::string& text) {
    return HttpGet(port, "/api/config").find(text) != std::string::npos;
  };
  // Starts from the base config each time, so changes don't add up from one call to the next.
  // merge_patch replaces just the named nested keys: a new heartbeat.addr leaves the other
  // heartbeat settings alone. The temporary stream closes at the end of its statement, so the file
  // is complete before SIGHUP is sent.
  const auto rewrite = [&](const nlohmann::json& changes) {
    nlohmann::json config = AgentConfig(http);
    config.merge_patch(changes);
    std::ofstream(Path("cfg.json")) << config.dump(2);
  };

  rewrite({{"heartbeat", {{"addr", "reloaded-1"}}}});
  agent_->Signal(SIGHUP);
  EXPECT_TRUE(WaitFor([&] { return shows(R"("addr":"reloaded-1")"); }, 20s)) << HttpGet(port, "/api/config");
  EXPECT_TRUE(WaitFor(
      [&] {
        return AgentLog().find("[INFO][http][router] reload config,set the loglevel to INFO\n") != std::string::npos;
      },
      10s));

  // Pairs an acceptable new address with a plugin.dir that gets refused. If the agent took over
  // part of a refused file, reloaded-2 would show up in the last check.
  rewrite({{"heartbeat", {{"addr", "reloaded-2"}}}, {"plugin", {{"dir", Path("plugins")}}}});
  agent_->Signal(SIGHUP);
  EXPECT_TRUE(WaitFor(
      [&] {
        return AgentLog().find(
                   "[ERROR][http][router] reload config refused, the running "
                   "configuration stays: plugin.dir: ") != std::string::npos;
      },
      20s))
      << AgentLog();
  std::ofstream(Path("cfg.json")) << "{ broken";
  agent_->Signal(SIGHUP);
  // The searched text runs from "stays: " straight into the parse error, so the earlier refusal,
  // which goes on with "plugin.dir: ", can't satisfy it.
  EXPECT_TRUE(WaitFor(
      [&] { return AgentLog().find("stays: [ERROR][config][LoadConfig] parse config file: ") != std::string::npos; },
      20s))
      << AgentLog();
  // Checked once, after both refusals are in the log, so neither file can still be waiting to be
  // handled.
  EXPECT_TRUE(shows(R"("addr":"reloaded-1")")) << "still running, with the values it had";

  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
}

TEST_F(LifecycleTest, AReloadKeepsTheAddressResolvedAtStart) {
  ASSERT_FALSE(StartSink("127.0.0.1:0").empty()) << ReadFile(Path("sink.err"));
  const int port = testing_support::UnusedLoopbackPort();
  StartAgent({{"ip", ""}, {"http", {{"enabled", true}, {"listen_port", port}}}});
  // The endpoint of the newest CPU sample; "" before any.
  const auto newest_endpoint = [&] {
    std::string endpoint = "";
    // No early return: later samples overwrite earlier ones, so the last CPU sample in the list
    // wins.
    for (const auto& sample : Samples())
      if (sample.value("Metric", "") == "sys.host.cpu.usage") endpoint = sample.value("Endpoint", "");
    return endpoint;
  };
  ASSERT_TRUE(WaitFor([&] { return !newest_endpoint().empty(); }, 60s)) << ReadFile(Path("agent.err"));
  const std::string resolved = newest_endpoint();
  EXPECT_EQ(HttpGet(port, "/api/reload"), "ok");
  const size_t before = Samples().size();
  // Right after the reload the newest CPU sample may still be an old one. Samples of every metric
  // count here: with 200 before, at least 251 are needed.
  ASSERT_TRUE(WaitFor([&] { return Samples().size() > before + 50; }, 30s));
  EXPECT_EQ(newest_endpoint(), resolved) << "samples after the reload keep the host's identity";
  // The running configuration must show the resolved address too, not just the samples.
  EXPECT_NE(HttpGet(port, "/api/config").find("\"ip\":\"" + resolved + "\""), std::string::npos);
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
}

}  // namespace
}  // namespace agent
