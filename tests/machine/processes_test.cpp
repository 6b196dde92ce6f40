// Process facts, the CPU cache loop and the updater look-up against real child
// processes of this machine.
#include "collectors/processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "command/command_runner.h"
#include "core/config.h"
#include "support/commands.h"
#include "support/stepping_clock.h"

namespace agent::collectors {
namespace {

using testing::ElementsAre;
using testing_support::SteppingClock;

// A real child process, killed and reaped at the end of the test. The spawn
// returns while the child is still inside exec, before the kernel has set its new
// argument list, so the constructor waits (bounded) until /proc shows it.
class Child {
 public:
  explicit Child(std::vector<std::string> args) : command_(testing_support::TestCommands().Start({.argv = args})) {
    const ProcessFacts facts(HostPaths::Real());
    for (int i = 0; i < 500 && facts.Cmdline(pid()).value_or(std::vector<std::string>{}) != args; ++i) usleep(10000);
  }
  pid_t pid() const { return command_.pid(); }

 private:
  command::Command command_;
};

TEST(RealProcessesTest, FactsOfLiveAndZombieChildren) {
  Child sleeper({"sleep", "86400"});
  pid_t zombie = 0;
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  ASSERT_EQ(posix_spawnp(&zombie, "true", nullptr, nullptr, argv, environ), 0);
  ProcessFacts facts(HostPaths::Real());
  for (int i = 0; i < 500 && facts.State(zombie).value_or("") != "Z (zombie)"; ++i) usleep(10000);

  EXPECT_EQ(facts.State(zombie).value(), "Z (zombie)");
  EXPECT_THAT(facts.Cmdline(sleeper.pid()).value(), ElementsAre("sleep", "86400"));
  EXPECT_EQ(facts.Ppid(sleeper.pid()).value(), getpid());
  EXPECT_GT(facts.RssBytes(getpid()).value(), 0u);
  EXPECT_GE(facts.NumFds(getpid()).value(), 3);
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_NEAR(static_cast<double>(facts.CreateTimeMs(sleeper.pid()).value()), static_cast<double>(now_ms), 60000);

  ConfigStore config;
  prometheus::Registry registry;
  MirrorGauges gauges{registry};
  WatchList watch_list;
  ProcessCollectors collectors({config, HostPaths::Real(), gauges, RealClock()}, watch_list);
  const std::vector<MetricValue> counts = collectors.ProcessStatus().value();
  EXPECT_EQ(counts[3].metric, "sys.host.process.count.status.z");
  EXPECT_GE(counts[3].value, 1);
  waitpid(zombie, nullptr, 0);
}

TEST(RealProcessesTest, CacheLoopMeasuresWatchedProcessesAndTheAgent) {
  Child watched({"sleep", "86401"});
  ConfigStore config;
  prometheus::Registry registry;
  MirrorGauges gauges{registry};
  WatchList watch_list;
  SteppingClock clock;
  ProcessCollectors collectors({config, HostPaths::Real(), gauges, clock}, watch_list);
  watch_list.SetProcesses({{"86401", 2}});

  collectors.UpdateCommonProcessStat();
  EXPECT_EQ(collectors.cpu_cache().Get(watched.pid()).value(), 0);  // a sleeper uses no CPU

  collectors.UpdateProcessStat(getpid());
  EXPECT_GE(collectors.cpu_cache().Get(getpid()).value(), 0);

  std::stop_source stop;
  stop.request_stop();
  collectors.UpdateProcessStat(424242, stop.get_token());  // stopped: nothing stored
  EXPECT_FALSE(collectors.cpu_cache().Get(424242).ok());
}

TEST(RealProcessesTest, GetPidFindsExactlyOneProcess) {
  const std::string pattern = "sleep 86402";
  EXPECT_EQ(GetPid(pattern).status().message(), "process not exist");
  Child first({"sleep", "86402"});
  EXPECT_EQ(GetPid(pattern).value(), std::to_string(first.pid()));
  Child second({"sleep", "86402"});
  EXPECT_EQ(GetPid(pattern).status().message(), "multiple process");
}

// The self-metrics row and the CPU cache loop look for the updater at the same
// time: one look-up must never take another for the process it looks for.
TEST(RealProcessesTest, ConcurrentLookupsFindOnlyTheProcessLookedFor) {
  const std::string pattern = "sleep 86403";
  Child target({"sleep", "86403"});
  const std::string target_pid = std::to_string(target.pid());
  std::mutex mu;
  std::vector<std::string> wrong;
  auto expect = [&](const absl::StatusOr<std::string>& got, const std::string& want) {
    const std::string text = got.ok() ? *got : std::string(got.status().message());
    if (text == want) return;
    std::lock_guard lock(mu);
    wrong.push_back(text);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        expect(GetPid(), "process not exist");  // no updater runs on a test host
        expect(GetPid(pattern), target_pid);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(wrong, testing::IsEmpty());
}

}  // namespace
}  // namespace agent::collectors
