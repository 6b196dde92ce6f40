// The port check and the busy-process list on this machine, the latter against top itself.
#include "collectors/host_counters.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "command/command_runner.h"
#include "common/file.h"
#include "core/config.h"
#include "host/status_name.h"
#include "support/commands.h"

namespace agent::collectors {
namespace {

MetricValue Gauge(std::string metric, double value, std::string tags = "") {
  return MetricValue{.metric = std::move(metric), .tags = std::move(tags), .value = value, .metric_type = "gauge"};
}

class HostCountersRealTest : public testing::Test {
 protected:
  static bool Installed(const std::string& tool) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
      if (std::filesystem::exists(dir + tool)) return true;
    }
    return false;
  }
  HostCounterCollectors Collectors() {
    return HostCounterCollectors(CollectorContext{config_, HostPaths::Real(), gauges_, RealClock()}, watch_list_);
  }

  ConfigStore config_;
  prometheus::Registry registry_;
  MirrorGauges gauges_{registry_};
  WatchList watch_list_;
};

TEST_F(HostCountersRealTest, PortWithAListeningSocketIsAlive) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint32_t port = ntohs(addr.sin_port);
  watch_list_.SetPorts({port});
  const CollectResult listening = Collectors().PortMetrics();
  ::close(fd);
  const CollectResult closed = Collectors().PortMetrics();

  const std::string tag = "port=" + std::to_string(port);
  EXPECT_EQ(listening, std::vector<MetricValue>{Gauge("sys.host.port.alive", 1, tag)});
  EXPECT_EQ(closed, std::vector<MetricValue>{Gauge("sys.host.port.alive", 0, tag)});
}

// One process line of `top -bn1` as the agent read it before: PID, USER, %CPU and
// COMMAND, a name that top cut ("+") replaced by the first word of the full name.
struct TopLine {
  uint32_t pid = 0;
  std::string user;
  double cpu = 0;
  std::string process;
};

std::vector<TopLine> TopsFirstFrame() {
  const std::string out = testing_support::TestCommands().RunShell("top -bn1|head -20", std::chrono::seconds(20)).out;
  std::vector<TopLine> lines;
  std::string_view rest = out;
  std::string_view line;
  bool in_list = false;
  while (ReadLine(rest, &line)) {
    if (!in_list) {
      in_list = line.find("PID USER") != std::string_view::npos;
      continue;
    }
    const std::vector<std::string_view> fields = SplitFields(line);
    if (fields.size() < 12 || fields[11] == "top") continue;
    TopLine top{.pid = static_cast<uint32_t>(std::stoul(std::string(fields[0]))),
                .user = std::string(fields[1]),
                .cpu = std::stod(std::string(fields[8])),
                .process = std::string(fields[11])};
    if (top.process.ends_with('+')) {
      const std::string full = host::ReadStatusNameWord(HostPaths::Real(), top.pid);
      if (!full.empty()) top.process = full;
    }
    lines.push_back(top);
  }
  return lines;
}

template <class List>
int Rank(const List& list, uint32_t pid) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].pid == pid) return static_cast<int>(i);
  return -1;
}

// The busy-process list against top's first frame, taken one after the other: a
// child spinning on a CPU and one busy about half the time rank in that order among
// the busiest in both, their shares agree within kTolerance points, and every pid
// both list has the same USER and COMMAND. Other busy processes of a loaded machine
// may rank between or above them, and the two windows are taken one after the other:
// an attempt that such a machine upset is taken again, ten at most.
TEST_F(HostCountersRealTest, BusiestProcessesMatchTopsFirstFrame) {
  if (!Installed("top") || !Installed("python3")) GTEST_SKIP() << "top or python3 is not installed";
  constexpr double kTolerance = 35;
  // Both above the priority of other work (when the test may raise it), so that a
  // loaded machine still gives them the shares they ask for.
  command::Command spinning =
      testing_support::TestCommands().Start({.argv = {"nice", "-n", "-10", "sh", "-c", "while :; do :; done"}});
  command::Command half = testing_support::TestCommands().Start(
      {.argv = {"nice", "-n", "-10", "python3", "-c",
                "import time\nwhile True:\n  end = time.monotonic() + 0.01\n  while time.monotonic() < end: pass\n"
                "  time.sleep(0.01)\n"}});
  const auto spin_pid = static_cast<uint32_t>(spinning.pid());
  const auto half_pid = static_cast<uint32_t>(half.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // both at work
  host::UserNames users(HostPaths::Real());
  std::string last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto ours = TopProcesses(HostPaths::Real(), RealClock(), users);
    ASSERT_TRUE(ours.ok()) << ours.status();
    const std::vector<TopLine> top = TopsFirstFrame();
    std::string shown;
    for (const TopUsage& u : *ours) shown += fmt::format(" {}:{}:{}:{}", u.pid, u.user, u.process, u.cpu);
    shown += " | top";
    for (const TopLine& t : top) shown += fmt::format(" {}:{}:{}:{}", t.pid, t.user, t.process, t.cpu);
    last = shown;
    for (const TopUsage& usage : *ours) {
      const int at = Rank(top, usage.pid);
      if (at < 0) continue;
      EXPECT_EQ(usage.user, top[at].user) << shown;
      EXPECT_EQ(usage.process, top[at].process) << shown;
    }
    const int ours_spin = Rank(*ours, spin_pid), ours_half = Rank(*ours, half_pid);
    const int top_spin = Rank(top, spin_pid), top_half = Rank(top, half_pid);
    const bool ranked = ours_spin >= 0 && ours_half > ours_spin && top_spin >= 0 && top_half > top_spin;
    if (ranked && std::abs((*ours)[ours_spin].cpu - top[top_spin].cpu) <= kTolerance &&
        std::abs((*ours)[ours_half].cpu - top[top_half].cpu) <= kTolerance)
      return;
  }
  ADD_FAILURE() << "in no attempt did both readings rank the spinning child above the half-busy one with "
                   "shares within "
                << kTolerance << " points: " << last;
}

}  // namespace
}  // namespace agent::collectors
