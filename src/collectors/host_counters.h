// The host-counter collectors: things on the host that are counted rather than
// read from one kernel file.
//
//   "OpenFileNum"               open file handles against their effective limit
//   "PortMetrics"               whether each watched port has a socket
//   "SocketStatSummaryMetrics"  TCP connections in ESTAB, TIME-WAIT and CLOSE-WAIT
//   "Top"                       the five busiest processes by top's ordering
//
// Everything is read from /proc: the port check and the TCP state counts from the
// kernel's socket tables under /proc/net, which list the same sockets as `ss`; the
// busy processes from two readings of every process's CPU ticks taken top's
// window apart (host/cpu_share.h), so each share is measured over the same 150 ms
// that top's first frame measures, with USER and COMMAND as top shows them.
//
// Threads: stateless apart from the shared WatchList and the user-name cache; each
// collector runs on its row's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "collectors/collector_table.h"
#include "collectors/context.h"
#include "collectors/watch_list.h"
#include "host/user_names.h"

namespace agent::collectors {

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

// The fields of the file's first line ("bad mode" for an empty file).
absl::StatusOr<std::vector<std::string>> FirstLineFields(const std::string& path);
// The fields of the first "* hard nofile <n>" line of a limits file, or the error
// catalogue::kLimitUnable when there is none.
absl::StatusOr<std::vector<std::string>> HardNofileFields(const std::string& path);

// TCP connection counts by state name as `ss -tan` names the states; "ESTAB",
// "TIME-WAIT" and "CLOSE-WAIT" are always present. An error (logged) when a socket
// table exists but cannot be read.
absl::StatusOr<std::map<std::string, double>> SocketStatSummary(const HostPaths& paths);

// How long the CPU shares of the busy processes are measured: the window of top's first frame.
inline constexpr std::chrono::milliseconds kTopWindow{150};

// The five busiest processes over kTopWindow (slept on `clock`), highest share
// first: %CPU and %MEM with one decimal as top prints them, USER cut to 8 columns,
// the process name's first word (top's COMMAND, whose cut name the agent always
// replaced by the full name). The error of a /proc that cannot be read, or a stop.
absl::StatusOr<std::vector<TopUsage>> TopProcesses(const HostPaths& paths, Clock& clock, host::UserNames& users,
                                                   std::stop_token stop = {});

class HostCounterCollectors {
 public:
  HostCounterCollectors(CollectorContext context, const WatchList& watch_list);

  // Used, used / max (a fraction) and max; nothing (logged) when a file fails.
  CollectResult OpenFileNum();
  // One sample per watched port, in list order: 1 when a TCP or UDP socket (v4
  // or v6, any state) has the port as its local port. None (logged) when a
  // socket table cannot be read.
  CollectResult PortMetrics();
  CollectResult SocketStatSummaryMetrics();
  // Three samples per busy process; nothing when /proc cannot be read.
  CollectResult Top();

  // Provides the four collectors above.
  void Register(CollectorSet& set);

 private:
  CollectorContext context_;
  const WatchList& watch_list_;
  host::UserNames users_;
};

}  // namespace agent::collectors
