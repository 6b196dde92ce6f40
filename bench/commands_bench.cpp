// What the collectors that run commands or walk /proc cost per run on this host,
// the command runner's round trip, and a check that a thousand commands leave no
// thread or descriptor behind. "child_ms" is the CPU time of the children (the
// shell pipelines) per run, from RUSAGE_CHILDREN; the benchmark's own CPU column
// is the agent's share. "allocs" and "alloc_bytes": the benchmark thread's heap
// allocations per run (alloc_counter.h).
//   cmake --build build --target commands_bench && build/bench/commands_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "alloc_counter.h"
#include "collectors/agent_self.h"
#include "collectors/host_counters.h"
#include "collectors/processes.h"
#include "command/command_runner.h"
#include "common/file.h"
#include "log/log.h"
#include "support/manual_clock.h"

namespace agent {
namespace {

using namespace collectors;
using namespace std::chrono_literals;

double ChildCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

size_t Entries(const std::string& dir) { return ListDirNames(dir).value_or(std::vector<std::string>{}).size(); }

// A clock whose sleeps return at once: the CPU cache loop without its one-second waits.
class NoWaitClock : public ManualClock {
 public:
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    Advance(d);
    return !stop.stop_requested();
  }
};

struct Bed {
  ConfigStore config;
  prometheus::Registry registry;
  MirrorGauges gauges{registry};
  WatchList watch_list;
  NoWaitClock no_wait;
  command::Runner commands{ProcessRandom()};
  CollectorContext context{config, HostPaths::Real(), gauges, RealClock()};
  HostCounterCollectors counters{context, watch_list};
  ProcessCollectors processes{context, watch_list};
  ProcessCollectors cache_loop{{config, HostPaths::Real(), gauges, no_wait}, watch_list};
  std::atomic<int64_t> retries{0};
  AgentCollectors self{context, processes, {retries, retries}, getpid()};
};

template <class Pass>
void Add(const std::string& name, Pass pass) {
  benchmark::RegisterBenchmark(name.c_str(), [pass](benchmark::State& state) {
    const double children_before = ChildCpuMs();
    bench::AllocCounter allocs(state);
    for (auto _ : state) benchmark::DoNotOptimize(pass());
    state.counters["child_ms"] = benchmark::Counter(ChildCpuMs() - children_before, benchmark::Counter::kAvgIterations);
  })->Unit(benchmark::kMillisecond);
}

void RegisterAll(Bed& bed) {
  Add("CmdRunWithTimeout(true)", [&] {
    command::Command command = bed.commands.Start({.argv = {"true"}});
    return command::CmdRunWithTimeout(command, 5s, 0).error.ok();
  });
  Add("RunShell(sh -c true)", [&] { return bed.commands.RunShell("true", 5s).error.ok(); });
  Add("OpenFileNum", [&] { return bed.counters.OpenFileNum(); });
  Add("PortMetrics(2 ports)", [&] { return bed.counters.PortMetrics(); });
  Add("SocketStatSummaryMetrics", [&] { return bed.counters.SocketStatSummaryMetrics(); });
  Add("Top", [&] { return bed.counters.Top(); });
  Add("ProcessMetricsSafe(2 names)", [&] { return bed.processes.ProcessMetricsSafe(); });
  Add("ProcessStatus", [&] { return bed.processes.ProcessStatus(); });
  Add("ProcessPercent", [&] { return bed.processes.ProcessPercent(); });
  Add("AgentMetrics", [&] { return bed.self.AgentMetrics(); });
  Add("UpdateCommonProcessStat(without the 1 s waits)", [&] {
    bed.cache_loop.UpdateCommonProcessStat();
    return 0;
  });
}

// Runs a thousand commands and prints the thread and descriptor counts around them.
void CheckForLeaks(command::Runner& commands) {
  const size_t threads = Entries("/proc/self/task");
  const size_t fds = Entries("/proc/self/fd");
  for (int i = 0; i < 1000; ++i) (void)commands.RunShell(i % 10 == 0 ? "sleep 5" : "echo x", 1ms);
  std::printf("after 1000 commands (100 killed at their time-out): threads %zu -> %zu, descriptors %zu -> %zu\n",
              threads, Entries("/proc/self/task"), fds, Entries("/proc/self/fd"));
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  agent::log::InitLogger({.dir = "/tmp/agent_bench_log", .prefix = "commands_bench", .level = "FATAL"},
                         agent::RealClock());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  static agent::Bed bed;
  bed.watch_list.SetPorts({22, 8080});
  bed.watch_list.SetProcesses({{"sshd", 1}, {"cron", 1}});
  agent::CheckForLeaks(bed.commands);
  agent::RegisterAll(bed);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
