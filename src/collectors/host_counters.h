// The host-counter collectors: things on the host that are counted rather than
// read from one kernel file.
//
//   "OpenFileNum"               open file handles against their effective limit
//   "PortMetrics"               whether each watched port has a socket
//   "SocketStatSummaryMetrics"  TCP connections in ESTAB, TIME-WAIT and CLOSE-WAIT
//   "Top"                       the five busiest processes by top's ordering
//
// The port check and the TCP state counts read the kernel's socket tables under
// /proc/net, which list the same sockets as `ss`; the descriptor count and the
// full name of a busy process are read from /proc as well. Only the list of busy
// processes still comes from a command, `top -bn1`, run in a process group of its
// own and under a time-out (plugins/command_runner.h): top's first-frame CPU share
// cannot be read from one snapshot of /proc.
//
// Threads: stateless apart from the shared WatchList; each collector runs on its
// row's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "collectors/collector_table.h"
#include "collectors/context.h"
#include "collectors/watch_list.h"
#include "command/command_runner.h"

namespace agent::collectors {

using command::ShellRunner;

// One busy process.
struct TopUsage {
  uint32_t pid = 0;
  std::string process{};
  std::string user{};
  double cpu = 0;   // %CPU
  double mem = 0;   // %MEM
  double file = 0;  // entries of /proc/<pid>/fd/, "." and ".." included (as `ls -f` lists them)

  bool operator==(const TopUsage&) const = default;
};

// Mode 0: the fields of the file's first line ("bad mode" for an empty file).
// Mode 1: the fields of the first "* hard nofile <n>" line of a limits file, or
// the error catalogue::kLimitUnable when there is none. Other modes: "bad mode".
absl::StatusOr<std::vector<std::string>> GetSysOpenFileStat(const std::string& path, int mode);

// TCP connection counts by state name as `ss -tan` names the states; "ESTAB",
// "TIME-WAIT" and "CLOSE-WAIT" are always present. An error (logged) when a socket
// table exists but cannot be read.
absl::StatusOr<std::map<std::string, double>> SocketStatSummary(const HostPaths& paths);

// Up to five processes from the top of `top -bn1`, skipping top itself; the
// error when top fails (logged). Lines that cannot be used are logged and skipped.
absl::StatusOr<std::vector<TopUsage>> TopProcesses(const ShellRunner& run, const HostPaths& paths);

// A name that top cut short (ending in "+") is replaced by the first word of the
// Name: line of the process's status file when there is one; any other name is kept.
std::string PostProcessName(const std::string& name, uint32_t pid, const HostPaths& paths);

class HostCounterCollectors {
 public:
  HostCounterCollectors(CollectorContext context, const WatchList& watch_list, ShellRunner run);

  // Used, used / max (a fraction) and max; nothing (logged) when a file fails.
  CollectResult OpenFileNum();
  // One sample per watched port, in list order: 1 when a TCP or UDP socket (v4
  // or v6, any state) has the port as its local port. None (logged) when a
  // socket table cannot be read.
  CollectResult PortMetrics();
  CollectResult SocketStatSummaryMetrics();
  // Three samples per busy process; nothing when top fails or lists none.
  CollectResult Top();

  // Provides the four collectors above.
  void Register(CollectorSet& set);

 private:
  CollectorContext context_;
  const WatchList& watch_list_;
  ShellRunner run_;
};

}  // namespace agent::collectors
