// The name service: resolves the short names of the central services from the
// ZooKeeper directories where their instances register, into the name container,
// and keeps them current.
//
// Tasks (each a std::jthread; the agent never stops them, tests do through the
// destructor):
//   - the refresh task: every 300 s, one pass over every name, without watches,
//     with the `zk` value current at that moment;
//   - Follow(), on the thread of a reload or debugging route, resolves what a
//     changed configuration names and stops the watches of what it no longer does;
//   - one watcher task per short name: waits for the child watch that the last
//     successful FetchZkName of that name set, logs the event and fetches again,
//     which sets the next watch. When that fetch fails no watch is left, and only
//     the refresh keeps the name current. With discovery.watch_jitter set, the
//     fetch waits a random pause below that many seconds (drawn in milliseconds
//     from the generator it is given): every agent of a fleet gets the same event
//     at the same moment, and the pause spreads their reads over the jitter.
// ZooKeeper is never called under the container's lock.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/clock.h"
#include "common/random.h"
#include "core/config.h"
#include "discovery/name_container.h"
#include "discovery/zk_session.h"

namespace agent::discovery {

inline constexpr std::chrono::seconds kNameRefreshPeriod{300};
inline constexpr int kFetchAttempts = 3;
inline constexpr std::chrono::milliseconds kFetchRetryPause{100};

// The pause before the fetch that follows a watch event: a random whole number of
// milliseconds below `jitter_seconds` seconds, drawn from `random`; zero when the
// jitter is 0 or less (nothing is drawn then).
std::chrono::milliseconds WatchFetchPause(int64_t jitter_seconds, Random& random);

// The wait before the first periodic refresh: the period plus a random whole number
// of milliseconds below `jitter_seconds` seconds (nothing drawn when that is 0 or less).
std::chrono::milliseconds FirstRefreshWait(int64_t jitter_seconds, Random& random);

// Short name → full name (the ZooKeeper path of the service's directory node).
using NameMap = std::map<std::string, std::string>;

// heartbeatns → heartbeat.ns, transferns → transfer.ns, and transfergray →
// transfer.gray only when that is set.
NameMap NamesOf(const GlobalConfig& config);

// Decodes an instance node's data; a record without ip or port is an error.
absl::StatusOr<NameNode> DecodeNameNode(const std::string& data);

class NameService {
 public:
  // `random` draws the pauses of discovery.watch_jitter.
  NameService(NameContainer& container, ConfigStore& config, Clock& clock, Random& random);
  // Stops the refresh and watcher tasks and closes the sessions.
  ~NameService();
  NameService(const NameService&) = delete;
  NameService& operator=(const NameService&) = delete;

  // Start-up: resolves every configured name (returns when each has been tried),
  // then starts the refresh task. Call once.
  void Init();

  // Resolves one name and sets a child watch on its directory; a successful call
  // hands the watch to the name's watcher task.
  absl::Status FetchZkName(const std::string& connstr, const std::string& short_name, const std::string& full_name);
  // Resolves one name without a watch.
  absl::Status FetchZkListName(const std::string& connstr, const std::string& short_name, const std::string& full_name);
  // Each name: up to three FetchZkName attempts, 100 ms apart.
  void UpdateNames(const std::string& connstr, const NameMap& names);
  // Each name: one FetchZkListName.
  void UpdateListNames(const std::string& connstr, const NameMap& names);

  // Follows a changed configuration (a reload, the debugging routes): a name that
  // is new or points to another directory is resolved at once and watched there; a
  // name no longer configured stops being watched and its instances are forgotten;
  // a changed `zk` resolves every name again from the new servers.
  void Follow(const GlobalConfig& config);
  // The names followed now.
  NameMap Names() const;

  ZkPool& pool() { return pool_; }

 private:
  struct Armed;
  struct WatchChain;
  void ArmWatcher(Armed armed);
  void RunWatchChain(std::stop_token stop, WatchChain& chain);
  void RunRefresh(std::stop_token stop);
  // Ends the watcher task of a name (the next fetch of it starts a new one).
  void StopWatch(const std::string& short_name);
  bool StillFollowed(const std::string& short_name, const std::string& full_name) const;

  NameContainer& container_;
  ConfigStore& config_;
  Clock& clock_;
  Random& random_;
  ZkPool pool_;
  mutable std::mutex names_mu_;  // guards names_ and zk_
  NameMap names_;
  std::string zk_;  // the servers names_ were last resolved from

  std::mutex chains_mu_;  // guards chains_ and stopping_
  bool stopping_ = false;
  std::map<std::string, std::unique_ptr<WatchChain>> chains_;  // by short name
  std::jthread refresh_;
};

}  // namespace agent::discovery
