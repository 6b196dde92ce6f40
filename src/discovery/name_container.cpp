/*
 * Keeps two maps under one reader-writer lock: short name to node paths, and node path to record.
 * Lookups go through both, so a path can be listed while its record is absent, and each reader
 * handles that case in its own way. Results are returned as copies and stay valid after the lock
 * is released.
 */
#include "discovery/name_container.h"

#include <mutex>

#include "common/json.h"
#include "log/log.h"

namespace agent::discovery {

absl::StatusOr<Endpoint> NameContainer::GetName(const std::string& short_name) const {
  std::shared_lock lock(mu_);
  const auto it = name_values_.find(short_name);
  if (it == name_values_.end()) return absl::NotFoundError("shortname to zk node empty");
  const auto& paths = it->second;
  if (paths.empty()) return absl::NotFoundError("shortname length to zk node empty");
  // The list is not empty here, so the bound is at least 1; with three paths the index is 0, 1 or
  // 2.
  const std::string& path = paths[static_cast<size_t>(random_.Int(static_cast<int64_t>(paths.size())))];
  if (path.empty()) {
    log::Errorf("[name_container]no full name for short name {}", short_name);
    return absl::NotFoundError("no full name");
  }
  const auto record = map_nnc_.find(path);
  if (record == map_nnc_.end()) {
    log::Errorf("[name_container]no name node content for full name {}", path);
    return absl::NotFoundError("no name node");
  }
  return Endpoint{record->second.ip, record->second.port};
}

std::optional<Endpoint> NameContainer::GetInstance(const std::string& short_name) const {
  auto endpoint = GetName(short_name);
  if (!endpoint.ok()) {
    log::Error(endpoint.status().message());
    return std::nullopt;
  }
  // A stored record with an empty ip or port 0 cannot be dialled, so it counts as no instance,
  // without a log line.
  if (endpoint->ip.empty() || endpoint->port == 0) return std::nullopt;
  return *endpoint;
}

absl::StatusOr<std::vector<NameNode>> NameContainer::GetNameBatch(const std::string& short_name) const {
  std::shared_lock lock(mu_);
  const auto it = name_values_.find(short_name);
  if (it == name_values_.end()) return absl::NotFoundError("shortname to zk node empty");
  if (it->second.empty()) return absl::NotFoundError("shortname length to zk node empty");
  std::vector<NameNode> nodes;
  nodes.reserve(it->second.size());
  for (const auto& path : it->second) {
    const auto record = map_nnc_.find(path);
    // The blank entry keeps the result as long as the path list, with each node at its path's
    // position.
    nodes.push_back(record == map_nnc_.end() ? NameNode{} : record->second);
  }
  return nodes;
}

void NameContainer::SetNameBatch(const std::string& short_name, const std::vector<std::string>& paths,
                                 const std::vector<NameNode>& records) {
  std::unique_lock lock(mu_);
  // Indexing creates the entry even when nothing follows. A name resolved to no instances
  // therefore gives the "length" error in GetName, unlike a name that was never set.
  auto& list = name_values_[short_name];
  list.clear();
  if (paths.empty() || records.empty()) return;
  // Paths and records pair up by index and the shorter vector decides: three paths with two
  // records store two instances.
  for (size_t i = 0; i < paths.size() && i < records.size(); ++i) {
    map_nnc_[paths[i]] = records[i];
    list.push_back(paths[i]);
  }
}

// Appends without looking for the path, so a second call with the same path lists it twice and
// GetName picks it more often.
void NameContainer::SetName(const std::string& short_name, const std::string& path, const NameNode& record) {
  std::unique_lock lock(mu_);
  map_nnc_[path] = record;
  name_values_[short_name].push_back(path);
}

void NameContainer::ClearNameValues(const std::string& short_name) {
  std::unique_lock lock(mu_);
  name_values_[short_name].clear();
}

std::string NameContainer::DebugString() const {
  std::map<std::string, std::vector<std::string>> view;
  {
    // The lock covers just the copying into the view; the JSON encoding runs after it is released.
    std::shared_lock lock(mu_);
    for (const auto& [short_name, paths] : name_values_) {
      auto& endpoints = view[short_name];
      for (const auto& path : paths) {
        const auto record = map_nnc_.find(path);
        endpoints.push_back(record == map_nnc_.end()
                                ? path + "=?"
                                : path + "=" + record->second.ip + ":" + std::to_string(record->second.port));
      }
    }
  }
  return json::Encode(view);
}

}  // namespace agent::discovery
