// What the heartbeat service asks this host to watch, as the plugin
// synchronisation last stored it: the ports whose sockets PortMetrics checks and
// the processes ProcessMetricsSafe and the CPU cache loop follow.
//
// Threads: the synchronisation replaces a list as a whole while collectors read
// it; a reader takes a copy once per run, so it never sees a half-replaced list.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace agent::collectors {

// One process to watch. process_type: 1 matches the program name ("cmd"),
// 2 a text within the arguments ("arg"); other values never match.
struct MonitorProcess {
  std::string process_name{};
  int32_t process_type = 0;

  bool operator==(const MonitorProcess&) const = default;
};

class WatchList {
 public:
  // Replaces the port list (empty until the first successful synchronisation).
  void SetPorts(std::vector<uint32_t> ports) {
    std::lock_guard lock(mu_);
    ports_ = std::move(ports);
  }
  // A copy of the current port list, in the order it was stored.
  std::vector<uint32_t> Ports() const {
    std::lock_guard lock(mu_);
    return ports_;
  }

  // Replaces the process list (empty until the first successful synchronisation).
  void SetProcesses(std::vector<MonitorProcess> processes) {
    std::lock_guard lock(mu_);
    processes_ = std::move(processes);
  }
  // A copy of the current process list, in the order it was stored.
  std::vector<MonitorProcess> Processes() const {
    std::lock_guard lock(mu_);
    return processes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint32_t> ports_;
  std::vector<MonitorProcess> processes_;
};

}  // namespace agent::collectors
