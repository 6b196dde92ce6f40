// The passes the history loops run every second (CPU and disk histories, and the
// per-process CPU cache), each against its "bare reads": only the open, read and
// close of the same files into a fixed buffer, the floor any pass pays.
//
// "fixture" rows read a tree copied from this host's /proc at start-up (HostPaths
// points at it); "host" rows read the real /proc. Each pass row also times the pass
// and its bare reads in alternating blocks, in thread CPU time, and reports
// "pass_cpu_ns", "bare_cpu_ns" and "x_bare" (pass / bare reads). The process cache is filled from one
// table of this host's processes (host/ps_columns.h) read at start-up, with a clock whose one-second waits
// return at once.
//   cmake --build build --target history_bench && build/bench/history_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "collectors/cpu.h"
#include "collectors/disk_io.h"
#include "collectors/processes.h"
#include "common/file.h"
#include "host/kernel_version.h"
#include "host/ps_columns.h"
#include "log/log.h"
#include "support/manual_clock.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace collectors;

// The interleaved pass / bare-read comparison: blocks of each in turn, timed in
// the thread's CPU time (wall time on a loaded machine counts other processes' turns).
constexpr int kCompareBlocks = 20;
constexpr int kPerBlock = 100;

std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

template <class Fn>
std::chrono::nanoseconds CpuTimeOfBlock(Fn&& fn) {
  const auto start = ThreadCpuTime();
  for (int i = 0; i < kPerBlock; ++i) fn();
  return ThreadCpuTime() - start;
}

// open + read + close into a fixed buffer; the bytes read.
size_t BareRead(const std::string& path) {
  static char buffer[1 << 16];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<size_t>(n);
  ::close(fd);
  return total;
}

size_t BareReads(const std::vector<std::string>& paths) {
  size_t total = 0;
  for (const std::string& path : paths) total += BareRead(path);
  return total;
}

// A clock whose sleeps return at once (after moving its time on).
class NoWaitClock : public ManualClock {
 public:
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    Advance(d);
    return !stop.stop_requested();
  }
};

// A manual clock one second further on at every reading of the wall time, as the
// one-second loop sees it: every disk pass shifts the history.
class SecondPerReadClock : public ManualClock {
 public:
  SysTime Now() const override {
    const_cast<SecondPerReadClock*>(this)->Advance(std::chrono::seconds(1));
    return ManualClock::Now();
  }
};

struct Bed {
  ConfigStore config;
  prometheus::Registry registry;
  MirrorGauges gauges{registry};
  WatchList watch_list;
  NoWaitClock no_wait;
  SecondPerReadClock second_per_read;
  const std::string kernel_release = host::UnameRelease().value_or("");
  CollectorContext Ctx(HostPaths paths, Clock& clock) {
    return {config, std::move(paths), gauges, clock, kernel_release};
  }
};

// Times `pass` alone (with its allocations), then `pass` and `bare` interleaved.
void RunPass(benchmark::State& state, const std::function<void()>& pass, const std::function<size_t()>& bare) {
  pass();  // the first pass fills the history
  {
    bench::AllocCounter allocs(state);
    for (auto _ : state) pass();
  }
  std::chrono::nanoseconds pass_time{}, bare_time{};
  for (int i = 0; i < kCompareBlocks; ++i) {
    bare_time += CpuTimeOfBlock([&] { benchmark::DoNotOptimize(bare()); });
    pass_time += CpuTimeOfBlock(pass);
  }
  const double rounds = kCompareBlocks * kPerBlock;
  state.counters["bare_cpu_ns"] = static_cast<double>(bare_time.count()) / rounds;
  state.counters["pass_cpu_ns"] = static_cast<double>(pass_time.count()) / rounds;
  state.counters["x_bare"] = static_cast<double>(pass_time.count()) / static_cast<double>(bare_time.count());
}

void AddBare(const std::string& name, std::vector<std::string> paths) {
  benchmark::RegisterBenchmark(name.c_str(), [paths](benchmark::State& state) {
    bench::AllocCounter allocs(state);
    for (auto _ : state) benchmark::DoNotOptimize(BareReads(paths));
  });
}

void AddPass(const std::string& name, std::function<void()> pass, std::vector<std::string> paths) {
  benchmark::RegisterBenchmark(name.c_str(), [pass, paths](benchmark::State& state) {
    RunPass(state, pass, [&paths] { return BareReads(paths); });
  });
}

// The one-second loop's two passes, separately and together.
void AddSecondLoop(Bed& bed, const std::string& where, const HostPaths& paths) {
  const std::vector<std::string> cpu_files = {paths.Proc("stat")};
  const std::vector<std::string> disk_files = {paths.Proc("diskstats")};
  auto cpu = std::make_shared<CpuCollectors>(bed.Ctx(paths, bed.second_per_read));
  auto disk = std::make_shared<DiskIoCollectors>(bed.Ctx(paths, bed.second_per_read));
  AddBare("BareReads(stat+diskstats)/" + where, {paths.Proc("stat"), paths.Proc("diskstats")});
  AddPass(
      "UpdateCpuStat/" + where, [cpu] { (void)cpu->UpdateCpuStat(); }, cpu_files);
  AddPass(
      "UpdateDiskStats/" + where, [disk] { (void)disk->UpdateDiskStats(); }, disk_files);
  AddPass("HistoryPass(UpdateCpuStat+UpdateDiskStats)/" + where,
          [cpu, disk] {
            (void)cpu->UpdateCpuStat();
            (void)disk->UpdateDiskStats();
          },
          {paths.Proc("stat"), paths.Proc("diskstats")});
}

// The pids of the processes a watched name names.
std::vector<std::string> WatchedPids(const host::PsTable& table, const std::vector<MonitorProcess>& watched) {
  std::vector<std::string> pids;
  for (const MonitorProcess& item : watched)
    for (const int32_t pid : PidsNamedBy(table.rows, item.process_name)) pids.push_back(std::to_string(pid));
  return pids;
}

// Copies this host's files into a fresh tree: /proc/stat, /proc/diskstats and the
// stat file of each pid in `pids`.
HostPaths CopyHostTree(const std::vector<std::string>& pids) {
  char pattern[] = "/tmp/history_bench.XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const HostPaths real = HostPaths::Real(), tree = HostPaths::UnderRoot(root.string());
  const auto copy = [&](const std::string& relative) {
    fs::create_directories(fs::path(tree.Proc(relative)).parent_path());
    std::FILE* out = std::fopen(tree.Proc(relative).c_str(), "w");
    const std::string text = ToString(real.Proc(relative)).value_or("");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  };
  copy("stat");
  copy("diskstats");
  for (const std::string& pid : pids) copy(pid + "/stat");
  return tree;
}

// The common-process pass over the table read at start-up: three reads of each
// watched pid's stat file (the check and the two readings of its CPU time).
void AddProcessCache(Bed& bed, const std::string& where, const HostPaths& paths, const host::PsTable& table,
                     const std::vector<std::string>& pids) {
  std::vector<std::string> files;
  for (const std::string& pid : pids)
    for (int i = 0; i < 3; ++i) files.push_back(paths.Proc(pid + "/stat"));
  auto processes = std::make_shared<ProcessCollectors>(bed.Ctx(paths, bed.no_wait), bed.watch_list);
  AddPass(
      "UpdateCommonProcessStat(" + std::to_string(pids.size()) + " pids, read table)/" + where,
      [processes, table] { processes->UpdateCommonProcessStat(table); }, files);
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  using namespace agent;
  log::InitLogger({.dir = "/tmp/agent_bench_log", .prefix = "history_bench", .level = "FATAL"}, RealClock());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  static Bed bed;
  // This program itself is the watched process, so its row is always there.
  const std::vector<MonitorProcess> watched = {{.process_name = "history_bench", .process_type = 2}};
  bed.watch_list.SetProcesses(watched);
  const host::UserTable users(ToString("/etc/passwd").value_or(""));
  const host::PsTable table =
      host::ReadPsTable(HostPaths::Real(), users, host::EnvironmentPsCharset()).value_or(host::PsTable{});
  const std::vector<std::string> pids = WatchedPids(table, watched);
  const HostPaths tree = CopyHostTree(pids);

  AddSecondLoop(bed, "fixture", tree);
  AddSecondLoop(bed, "host", HostPaths::Real());
  AddProcessCache(bed, "fixture", tree, table, pids);
  AddProcessCache(bed, "host", HostPaths::Real(), table, pids);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(std::filesystem::path(tree.root));
  return 0;
}
