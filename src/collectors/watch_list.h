// What the heartbeat service asks this host to watch, as the plugin
// synchronisation last stored it: for now the ports whose sockets PortMetrics checks.
//
// Threads: the synchronisation replaces a list as a whole while collectors read
// it; a reader takes a copy once per run.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace agent::collectors {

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

 private:
  mutable std::mutex mu_;
  std::vector<uint32_t> ports_;
};

}  // namespace agent::collectors
