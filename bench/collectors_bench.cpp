// The host readers and collectors, one pass per iteration, over the test fixtures
// and over this host's own kernel files (read only). "read:" rows are the bare
// open + read of a file into a string: the floor each reader is compared with.
// "allocs" and "alloc_bytes" are the heap allocations of one pass (alloc_counter.h);
// "samples" is what a collect pass returns.
//   cmake --build build --target collectors_bench && build/bench/collectors_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "alloc_counter.h"
#include "collectors/cpu.h"
#include "collectors/disk_io.h"
#include "collectors/disk_space.h"
#include "collectors/load.h"
#include "collectors/memory.h"
#include "collectors/net.h"
#include "common/file.h"
#include "host/diskstats.h"
#include "host/kernel_version.h"
#include "host/loadavg.h"
#include "host/meminfo.h"
#include "host/mounts.h"
#include "host/netdev.h"
#include "host/proc_stat.h"
#include "log/log.h"

namespace agent {
namespace {

using namespace collectors;

// Whether a pass's result says it worked.
bool Ok(bool ok) { return ok; }
bool Ok(const absl::Status& s) { return s.ok(); }
template <class T>
bool Ok(const absl::StatusOr<T>& s) {
  return s.ok();
}
template <class T>
bool Ok(const std::optional<T>& r) {
  return r.has_value();
}
template <class T>
bool Ok(const T&) {
  return true;
}

// Registers `pass` (a callable returning the reader's or collector's result) as one benchmark.
template <class Pass>
void Add(const std::string& name, Pass pass) {
  benchmark::RegisterBenchmark(name.c_str(), [pass](benchmark::State& state) {
    const auto first = pass();
    if (!Ok(first)) return state.SkipWithError("the pass failed");
    if constexpr (std::is_same_v<std::remove_const_t<decltype(first)>, CollectResult>)
      state.counters["samples"] = static_cast<double>(first->size());
    bench::AllocCounter allocs(state);
    for (auto _ : state) {
      auto result = pass();
      benchmark::DoNotOptimize(result);
    }
  });
}

// What every collector is built with; one for the whole run.
struct Bed {
  ConfigStore config;
  prometheus::Registry registry;
  MirrorGauges gauges{registry};
  const std::string kernel_release = host::UnameRelease().value_or("");
  CollectorContext Ctx(HostPaths paths) { return {config, std::move(paths), gauges, RealClock(), kernel_release}; }
};

struct Where {
  std::string name;  // "fixture" or "host"
  HostPaths paths;
};

void RegisterAll(const std::filesystem::path& repo, Bed& bed, std::vector<std::function<void()>>& primes) {
  const std::string fixtures = (repo / "tests/fixtures").string();
  const auto both = [&](const std::string& fixture) {
    return std::vector<Where>{{"fixture", HostPaths::UnderRoot(fixtures + fixture)}, {"host", HostPaths::Real()}};
  };
  const auto read = [](const std::string& label, const Where& w, const std::string& path) {
    Add("read:" + label + "/" + w.name, [path] { return ToString(path); });
  };
  const auto text = [](const std::string& path) { return ToString(path).value_or(""); };
  const auto config = bed.config.Get();
  const auto prefixes = config->collector.iface_prefix;
  const auto file_sys = config->collector.file_sys;
  Clock& clock = RealClock();

  for (const Where& w : both("/memory/recent")) {
    read("/proc/meminfo", w, w.paths.Proc("meminfo"));
    Add("ParseMemInfo/" + w.name, [t = text(w.paths.Proc("meminfo"))] { return host::ParseMemInfo(t); });
    Add("MemInfo/" + w.name, [p = w.paths] { return host::MemInfo(p); });
    Add("MemoryCollectors::MemMetrics/" + w.name,
        [c = std::make_shared<MemoryCollectors>(bed.Ctx(w.paths))] { return c->MemMetrics(); });
  }
  for (const Where& w : both("/load")) {
    read("/proc/loadavg", w, w.paths.Proc("loadavg"));
    Add("ParseLoadAvg/" + w.name, [t = text(w.paths.Proc("loadavg"))] { return host::ParseLoadAvg(t); });
    Add("LoadAvg/" + w.name, [p = w.paths] { return host::LoadAvg(p); });
    Add("LoadCollectors::LoadAvgMetrics/" + w.name,
        [c = std::make_shared<LoadCollectors>(bed.Ctx(w.paths))] { return c->LoadAvgMetrics(); });
  }
  for (const Where& w : both("/cpu/stat_10col")) {
    read("/proc/stat", w, w.paths.Proc("stat"));
    Add("ParseProcStat/" + w.name, [t = text(w.paths.Proc("stat"))] { return host::ParseProcStat(t); });
    Add("ReadProcStat/" + w.name, [p = w.paths] { return host::ReadProcStat(p); });
    Add("CpuCollectors::UpdateCpuStat/" + w.name,
        [c = std::make_shared<CpuCollectors>(bed.Ctx(w.paths))] { return c->UpdateCpuStat(); });
  }
  // The fixture's counters never move, so its shares are 0/0: the collect pass is measured on the host only.
  auto cpu = std::make_shared<CpuCollectors>(bed.Ctx(HostPaths::Real()));
  primes.push_back([cpu] { (void)cpu->UpdateCpuStat(); });
  Add("CpuCollectors::CpuMetrics/host", [cpu] { return cpu->CpuMetrics(); });

  for (const Where& w : both("/net/host")) {
    read("/proc/net/dev", w, w.paths.Proc("net/dev"));
    read("/sys/class/net/eth0/speed", w, w.paths.Sys("class/net/eth0/speed"));
    Add("NetIfs/" + w.name, [p = w.paths, &clock, prefixes] { return host::NetIfs(p, clock, prefixes); });
    Add("NetCollectors::UpdateIfStats/" + w.name,
        [c = std::make_shared<NetCollectors>(bed.Ctx(w.paths))] { return c->UpdateIfStats(); });
    auto net = std::make_shared<NetCollectors>(bed.Ctx(w.paths));
    primes.push_back([net] { (void)net->UpdateIfStats(); });
    Add("NetCollectors::NetMetrics/" + w.name, [net] { return net->NetMetrics(); });
  }
  for (const Where& w : both("/disk/fields20")) {
    read("/proc/diskstats", w, w.paths.Proc("diskstats"));
    Add("ListDiskStats/" + w.name,
        [p = w.paths, &clock, &bed] { return host::ListDiskStats(p, clock, bed.kernel_release); });
    Add("DiskIoCollectors::UpdateDiskStats/" + w.name,
        [c = std::make_shared<DiskIoCollectors>(bed.Ctx(w.paths))] { return c->UpdateDiskStats(); });
    auto disk = std::make_shared<DiskIoCollectors>(bed.Ctx(w.paths));
    primes.push_back([disk] { (void)disk->UpdateDiskStats(); });
    Add("DiskIoCollectors::IOStatsMetrics/" + w.name, [disk] { return disk->IOStatsMetrics(); });
  }
  for (const Where& w : both("/disk/mounts")) {
    read("/proc/mounts", w, w.paths.Proc("mounts"));
    Add("ListMountPoint/" + w.name, [p = w.paths, file_sys] { return host::ListMountPoint(p, file_sys); });
  }
  // statfs of "/": the fixture's mount points do not exist under its root, so on the host only.
  Add("BuildDeviceUsage/host", [] { return host::BuildDeviceUsage(HostPaths::Real(), "/dev/root", "/", "0"); });
  auto space = std::make_shared<DiskSpaceCollectors>(bed.Ctx(HostPaths::Real()));
  Add("DiskSpaceCollectors::DfMetrics/host", [space] { return space->DfMetrics(); });
  // The resend data directory is the fixtures tree (see main).
  Add("DiskSpaceCollectors::FilledDataMetrics/fixture", [space] { return space->FilledDataMetrics(); });

  // What the one-second history loop does each second: UpdateCpuStat + UpdateDiskStats.
  auto loop_cpu = std::make_shared<CpuCollectors>(bed.Ctx(HostPaths::Real()));
  auto loop_disk = std::make_shared<DiskIoCollectors>(bed.Ctx(HostPaths::Real()));
  Add("HistoryLoop/host",
      [loop_cpu, loop_disk] { return loop_cpu->UpdateCpuStat().ok() && loop_disk->UpdateDiskStats().ok(); });
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  agent::log::InitLogger({.dir = "/tmp/agent_bench_log", .prefix = "collectors_bench", .level = "ERROR"},
                         agent::RealClock());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const std::filesystem::path repo = std::filesystem::path(__FILE__).parent_path().parent_path();
  auto config = agent::ReadConfigFile((repo / "etc/cfg.example.json").string());
  if (!config.ok()) {
    std::fprintf(stderr, "%s\n", std::string(config.status().message()).c_str());
    return 1;
  }
  config->resend.datadir = (repo / "tests/fixtures").string();
  static agent::Bed bed;
  bed.config.Publish(*config);

  // The collect passes need two history readings at least a second apart.
  std::vector<std::function<void()>> primes;
  agent::RegisterAll(repo, bed, primes);
  for (const auto& prime : primes) prime();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (const auto& prime : primes) prime();

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
