// Reader of /proc/stat: the cumulative CPU time counters of the whole machine
// and of each processor, and the scheduler totals.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "common/host_paths.h"
#include "common/json.h"

namespace agent::host {

// The counters of one "cpu" line, in the kernel's clock ticks.
struct CpuUsage {
  uint64_t user = 0;
  uint64_t nice = 0;
  uint64_t system = 0;
  uint64_t idle = 0;
  uint64_t iowait = 0;
  uint64_t irq = 0;
  uint64_t soft_irq = 0;
  uint64_t steal = 0;
  uint64_t guest = 0;
  // Every column of the line except guest (column 9): guest time is already part
  // of user time. guest_nice and any later column are included.
  uint64_t total = 0;

  bool operator==(const CpuUsage&) const = default;
  // "{User:1, Nice:2, System:3, Idle:4, Iowait:5, Irq:6, SoftIrq:7, Steal:8, Guest:9, Total:36}"
  std::string ToString() const;
};

// One read of /proc/stat.
struct ProcStat {
  std::map<std::string, CpuUsage> cpus;  // "cpu" (whole machine), "cpu0", "cpu1", ...
  uint64_t ctxt = 0;
  uint64_t processes = 0;
  uint64_t procs_running = 0;
  uint64_t procs_blocked = 0;

  bool operator==(const ProcStat&) const = default;
  // "{Cpus:map[cpu:{...} cpu0:{...}], Ctxt:1, Processes:2, ProcsRunning:3, ProcsBlocking:4}"
  std::string ToString() const;
};

// Parses the text of /proc/stat. Lines with fewer than two fields and lines other
// than cpu*, ctxt, processes, procs_running and procs_blocked are ignored. A cpu
// column that is not a number is logged and left out of its field and the total;
// a scheduler total that is not a number gives 0.
ProcStat ParseProcStat(std::string_view text);
// The same into `stat`, whose CPU entries are reused: once `stat` has held a
// reading of the same CPUs, a parse allocates nothing.
void ParseProcStatInto(std::string_view text, ProcStat& stat);

// Reads paths.Proc("stat"); the error is the file read's ("open <path>: <reason>").
absl::StatusOr<ProcStat> ReadProcStat(const HostPaths& paths);

}  // namespace agent::host

// JSON forms for the history view of the HTTP routes.
namespace agent::json {
template <>
struct Fields<host::CpuUsage> {
  using T = host::CpuUsage;
  static constexpr std::string_view kName = "CpuUsage";
  static constexpr auto kList = std::make_tuple(
      Field("User", &T::user), Field("Nice", &T::nice), Field("System", &T::system), Field("Idle", &T::idle),
      Field("Iowait", &T::iowait), Field("Irq", &T::irq), Field("SoftIrq", &T::soft_irq), Field("Steal", &T::steal),
      Field("Guest", &T::guest), Field("Total", &T::total));
};
template <>
struct Fields<host::ProcStat> {
  using T = host::ProcStat;
  static constexpr std::string_view kName = "ProcStat";
  static constexpr auto kList =
      std::make_tuple(Field("Cpus", &T::cpus), Field("Ctxt", &T::ctxt), Field("Processes", &T::processes),
                      Field("ProcsRunning", &T::procs_running), Field("ProcsBlocked", &T::procs_blocked));
};
}  // namespace agent::json
