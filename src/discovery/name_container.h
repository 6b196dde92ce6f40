// The name container: short service names ("transferns", "heartbeatns",
// "transfergray") mapped to the instances registered for them in ZooKeeper.
//
// Writers (the start-up pass, the refresh task, the watcher tasks) replace one
// short name's whole list inside one write-locked section, so a reader sees the old
// or the new list, never a half-filled one. No ZooKeeper call runs under the lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "common/random.h"

namespace agent::discovery {

inline constexpr const char* kTransferNs = "transferns";
inline constexpr const char* kHeartbeatNs = "heartbeatns";
inline constexpr const char* kTransferGray = "transfergray";

// The record each instance stores in its node: where its gRPC listener is.
struct NameNode {
  std::string ip;
  uint32_t port = 0;
  std::string reserved;

  bool operator==(const NameNode&) const = default;
};

struct Endpoint {
  std::string ip;
  uint32_t port = 0;
  // "ip:port"
  std::string Text() const { return ip + ":" + std::to_string(port); }
};

class NameContainer {
 public:
  // Picks instances with `random`.
  explicit NameContainer(Random& random) : random_(random) {}

  // One instance of `short_name`, chosen at random. Errors: "shortname to zk node empty"
  // (never resolved), "shortname length to zk node empty" (no instance), "no full name",
  // "no name node".
  absl::StatusOr<Endpoint> GetName(const std::string& short_name) const;
  // GetName, with its error logged; nullopt-like empty endpoint on failure.
  std::optional<Endpoint> GetInstance(const std::string& short_name) const;
  // Every instance, in the order ZooKeeper listed them; a path without a stored
  // record gives an entry with empty ip and port 0.
  absl::StatusOr<std::vector<NameNode>> GetNameBatch(const std::string& short_name) const;
  // Replaces the short name's list; empty inputs leave it resolving to nothing.
  void SetNameBatch(const std::string& short_name, const std::vector<std::string>& paths,
                    const std::vector<NameNode>& records);
  // Stores one record and appends its path to the short name's list.
  void SetName(const std::string& short_name, const std::string& path, const NameNode& record);
  // Empties the short name's list.
  void ClearNameValues(const std::string& short_name);
  // The contents, for debug log lines: {"short":["ip:port",...],...}.
  std::string DebugString() const;

 private:
  Random& random_;
  mutable std::shared_mutex mu_;
  std::map<std::string, NameNode> map_nnc_;                      // full node path → record
  std::map<std::string, std::vector<std::string>> name_values_;  // short name → full node paths
};

}  // namespace agent::discovery
