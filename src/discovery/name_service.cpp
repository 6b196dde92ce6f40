/*
 * Fills the name container from ZooKeeper and keeps it current along two routes. FetchZkName lists
 * a directory with a watch, stores the readable records and passes the watch to that name's chain,
 * whose thread waits for the event and calls FetchZkName again. The refresh thread re-reads the
 * directories through FetchZkListName, which sets no watch. Follow applies a changed configuration
 * by ending old chains before it resolves names anew. names_mu_ guards what is followed and
 * chains_mu_ the chains; neither is held during a ZooKeeper call or a join.
 */
#include "discovery/name_service.h"

#include <condition_variable>
#include <optional>
#include <utility>
#include <vector>

#include "common/thread_name.h"
#include "log/log.h"
#include "proto/zdir.pb.h"

namespace agent::discovery {
namespace {

// "[a b c]", the way the log lines print a list.
std::string ListText(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) text += (i ? " " : "") + items[i];
  return text + "]";
}

// The two vectors run in parallel: records[i] was read from paths[i], the pairing SetNameBatch
// relies on.
struct Kept {
  std::vector<std::string> paths;
  std::vector<NameNode> records;
};

// How each kind of fetch reports an unreadable child.
struct ChildErrorLogs {
  // Plain function pointers are enough because the lambdas below capture nothing; they let both
  // kinds of fetch share ReadRecords and keep their own log texts.
  void (*read)(const std::string& path, const absl::Status& error);
  void (*decode)(const std::string& path, const absl::Status& error);
};

const ChildErrorLogs kWatchedFetchLogs{
    [](const std::string& path, const absl::Status& error) { log::Error("get child data err", error, path); },
    [](const std::string& path, const absl::Status& error) {
      log::Error("parse name node content error", path, error);
    }};

const ChildErrorLogs kListFetchLogs{
    [](const std::string& path, const absl::Status& error) {
      log::Errorf("[name_container][FetchZkName] get child data error, fullNode={}, err={}", path, error);
    },
    [](const std::string& path, const absl::Status& error) {
      log::Errorf("[name_container][FetchZkName] parse name node content error, fullNode={}, err={}", path, error);
    }};

// The records of the listed children, in list order; an unreadable child is logged
// and left out (it may have gone between the listing and the read).
Kept ReadRecords(ZkConn& conn, const std::string& full_name, const std::vector<std::string>& children,
                 const ChildErrorLogs& logs) {
  Kept kept;
  for (const auto& child : children) {
    const std::string path = full_name + "/" + child;
    auto data = conn.GetNode(path);
    if (!data.ok()) {
      logs.read(path, data.status());
      continue;
    }
    auto record = DecodeNameNode(*data);
    if (!record.ok()) {
      logs.decode(path, record.status());
      continue;
    }
    kept.paths.push_back(path);
    kept.records.push_back(std::move(*record));
  }
  return kept;
}

}  // namespace

NameMap NamesOf(const GlobalConfig& config) {
  NameMap names{{kHeartbeatNs, config.heartbeat.ns}, {kTransferNs, config.transfer.ns}};
  // Leaving the key out, rather than mapping it to an empty path, lets Follow treat a cleared gray
  // name as gone and stop its watch.
  if (!config.transfer.gray.empty()) names[kTransferGray] = config.transfer.gray;
  return names;
}

std::chrono::milliseconds WatchFetchPause(int64_t jitter_seconds, Random& random) {
  if (jitter_seconds <= 0) return std::chrono::milliseconds(0);
  // A jitter of 5 draws from 5000 values, giving 0 to 4999 ms.
  return std::chrono::milliseconds(random.Int(jitter_seconds * 1000));
}

std::chrono::milliseconds FirstRefreshWait(int64_t jitter_seconds, Random& random) {
  // With a jitter of 60 the first wait is 300000 to 359999 ms. Later waits are a plain 300 s, so
  // the offset drawn here keeps agents apart on later passes too.
  return kNameRefreshPeriod + WatchFetchPause(jitter_seconds, random);
}

absl::StatusOr<NameNode> DecodeNameNode(const std::string& data) {
  orvane::zdir::NameNodeContent content;
  // The partial parse accepts a message that lacks required fields, so broken wire data and a
  // missing field can be reported as different errors.
  if (!content.ParsePartialFromString(data)) {
    return absl::InvalidArgumentError("proto: cannot parse invalid wire-format data");
  }
  if (!content.IsInitialized()) {
    return absl::InvalidArgumentError("proto: required field not set: " + content.InitializationErrorString());
  }
  return NameNode{content.ip(), content.port(), content.reserved()};
}

// --- Watcher tasks -----------------------------------------------------------------

// A watch and the arguments of the fetch that set it, which the next fetch repeats.
struct NameService::Armed {
  std::shared_ptr<ChildWatch> watch;
  std::string connstr;
  std::string short_name;
  std::string full_name;
};

// One thread and a slot for a single watch. A watch armed before the slot is emptied replaces the
// one in it.
struct NameService::WatchChain {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Armed> next;  // the newest watch, not yet waited for
  std::jthread task;          // last: stopped and joined before the rest goes
};

void NameService::ArmWatcher(Armed armed) {
  std::lock_guard lock(chains_mu_);
  // Checked under the same lock the destructor takes to set the flag, so no chain is added once
  // the destructor walks the map.
  if (stopping_) return;
  auto& chain = chains_[armed.short_name];
  if (!chain) {
    chain = std::make_unique<WatchChain>();
    // The thread refers to the heap object, not to the map's pointer, so StopWatch can move the
    // pointer out of the map while the thread still runs.
    chain->task =
        NamedThread("zk-watch", [this, &chain = *chain](std::stop_token stop) { RunWatchChain(stop, chain); });
  }
  {
    std::lock_guard chain_lock(chain->mu);
    chain->next = std::move(armed);
  }
  // When the chain's own thread armed the watch from inside FetchZkName, nobody is waiting; the
  // predicate finds the filled slot on the next round.
  chain->cv.notify_all();
}

void NameService::RunWatchChain(std::stop_token stop, WatchChain& chain) {
  for (;;) {
    Armed armed;
    {
      std::unique_lock lock(chain.mu);
      // False means that a stop was requested while the slot was empty.
      if (!chain.cv.wait(lock, stop, [&] { return chain.next.has_value(); })) return;
      // The watch is moved out so that the long wait below runs without the chain's lock, leaving
      // ArmWatcher free to fill the slot.
      armed = std::move(*chain.next);
      chain.next.reset();
    }
    const auto event = armed.watch->Wait(stop);
    if (!event) return;
    log::Info("cat watcher", event->Text());
    if (!StillFollowed(armed.short_name, armed.full_name)) return;  // a reload moved or dropped the name
    // The jitter is read anew for each event, so a changed configuration applies from the next
    // one.
    const auto pause = WatchFetchPause(config_.Get()->discovery.watch_jitter, random_);
    if (pause.count() > 0 && !clock_.SleepFor(pause, stop)) return;
    (void)FetchZkName(armed.connstr, armed.short_name, armed.full_name);  // on failure the chain rests
  }
}

// --- Fetching ------------------------------------------------------------------------

NameService::NameService(NameContainer& container, ConfigStore& config, Clock& clock, Random& random)
    : container_(container), config_(config), clock_(clock), random_(random), pool_(clock, [&config] {
        // The credentials are looked up when the pool asks for them, not copied at construction,
        // so they follow the current configuration.
        return config.Get()->zk_auth;
      }) {}

NameService::~NameService() {
  pool_.Shutdown();
  // The refresh thread exists only after Init, so a service that was never started has nothing to
  // join here.
  if (refresh_.joinable()) {
    refresh_.request_stop();
    refresh_.join();
  }
  {
    std::lock_guard lock(chains_mu_);
    stopping_ = true;  // from here on chains_ no longer changes
  }
  // All chains are asked to stop before the first join, so they wind down side by side. The lock
  // is not held here, because a chain's thread may still need it in ArmWatcher before it can end.
  for (auto& [name, chain] : chains_) chain->task.request_stop();
  for (auto& [name, chain] : chains_) chain->task.join();
}

absl::Status NameService::FetchZkName(const std::string& connstr, const std::string& short_name,
                                      const std::string& full_name) {
  log::Infof("[NameContainer][FetchZkName] fetch name info from zk, shortname: {}, fullname: {}, connstr: {}",
             short_name, full_name, connstr);
  auto conn = pool_.GetZkInstance(connstr);
  if (!conn.ok()) {
    log::Error("get zk instance error", conn.status());
    return conn.status();
  }
  // ZooKeeper sets the watch together with the listing, so a child added or removed while the
  // records are being read still triggers an event.
  auto listed = (*conn)->ChildrenWithWatch(full_name);
  // Returning before SetNameBatch leaves the last known instances in place when the directory
  // cannot be listed.
  if (!listed.ok()) {
    log::Errorf("get children {} instance error, err :{}", full_name, listed.status());
    return listed.status();
  }
  log::Infof("[NameContainer][FetchZkName] get children {} instance success, children :{}", full_name,
             ListText(listed->children));
  const Kept kept = ReadRecords(**conn, full_name, listed->children, kWatchedFetchLogs);
  // This replaces the whole list even when no child was readable, in which case the name resolves
  // to nothing.
  container_.SetNameBatch(short_name, kept.paths, kept.records);
  ArmWatcher({std::move(listed->watch), connstr, short_name, full_name});
  return absl::OkStatus();
}

absl::Status NameService::FetchZkListName(const std::string& connstr, const std::string& short_name,
                                          const std::string& full_name) {
  auto conn = pool_.GetZkInstance(connstr);
  if (!conn.ok()) {
    log::Error("[name_container][FetchZkName] get zk instance error, connStr=", connstr);
    return conn.status();
  }
  auto children = (*conn)->ListChildren(full_name);
  if (!children.ok()) {
    log::Errorf("[name_container][FetchZkName] get children {} instance error={}", full_name, children.status());
    return children.status();
  }
  const Kept kept = ReadRecords(**conn, full_name, *children, kListFetchLogs);
  container_.SetNameBatch(short_name, kept.paths, kept.records);
  return absl::OkStatus();
}

void NameService::UpdateNames(const std::string& connstr, const NameMap& names) {
  for (const auto& [short_name, full_name] : names) {
    absl::Status error;
    int failures = 0;
    // Success leaves the loop with failures below the limit: one failed try and then a good one
    // ends at 1. The final error line therefore appears only after three failed tries. The pause
    // takes no stop token, so it runs its full length.
    while (failures < kFetchAttempts) {
      error = FetchZkName(connstr, short_name, full_name);
      if (error.ok()) break;
      ++failures;
      clock_.SleepFor(kFetchRetryPause);
      log::Errorf("[update_names]fetch zkName err,  begin to retry, retry_times:{}, err :{}", failures, error);
    }
    if (failures == kFetchAttempts) {
      log::Errorf("[update_names]fetch zkName err,  zk_servers:{}, short_name:{}, full_name:{}, err:{}", connstr,
                  short_name, full_name, error);
    }
  }
  log::Debug("[update_names]name container info:", container_.DebugString());
}

void NameService::UpdateListNames(const std::string& connstr, const NameMap& names) {
  for (const auto& [short_name, full_name] : names) {
    // A failed name keeps its previous list, and the pass goes on to the next name.
    if (auto error = FetchZkListName(connstr, short_name, full_name); !error.ok()) {
      log::Errorf("[nameservice][updateNames]fetch node name error: {}, zk server: {}, short name: {}", error, connstr,
                  short_name);
    }
  }
  log::Debug("[nameservice][updateNames] name container info:", container_.DebugString());
}

void NameService::Init() {
  const auto config = config_.Get();
  {
    // The names must be recorded before the first fetch: a watcher that wakes checks
    // StillFollowed, and would end its task if its name were not there yet.
    std::lock_guard lock(names_mu_);
    names_ = NamesOf(*config);
    zk_ = config->zk;
  }
  UpdateNames(config->zk, Names());
  refresh_ = NamedThread("zk-refresh", [this](std::stop_token stop) { RunRefresh(stop); });
}

void NameService::RunRefresh(std::stop_token stop) {
  std::chrono::milliseconds wait = FirstRefreshWait(config_.Get()->discovery.refresh_jitter, random_);
  // SleepFor returns false on a stop request, which ends the task without another pass.
  while (clock_.SleepFor(wait, stop)) {
    UpdateListNames(config_.Get()->zk, Names());
    wait = kNameRefreshPeriod;
  }
}

// Returns a copy, so callers can go through the names and talk to ZooKeeper without holding the
// lock.
NameMap NameService::Names() const {
  std::lock_guard lock(names_mu_);
  return names_;
}

// The path is compared as well as the name, so a watch on a directory the name has since left does
// not lead to another fetch.
bool NameService::StillFollowed(const std::string& short_name, const std::string& full_name) const {
  std::lock_guard lock(names_mu_);
  const auto found = names_.find(short_name);
  return found != names_.end() && found->second == full_name;
}

void NameService::Follow(const GlobalConfig& config) {
  const NameMap next = NamesOf(config);
  NameMap changed;
  std::vector<std::string> gone;
  {
    std::lock_guard lock(names_mu_);
    for (const auto& [short_name, full_name] : next) {
      const auto known = names_.find(short_name);
      // If transferns moves from /b to /c and heartbeatns stays at /a, only transferns is fetched
      // again; different servers put every name in the changed set.
      if (config.zk != zk_ || known == names_.end() || known->second != full_name) changed[short_name] = full_name;
    }
    for (const auto& [short_name, full_name] : names_) {
      if (!next.contains(short_name)) gone.push_back(short_name);
    }
    // Published before any chain is stopped, so a watcher waking in the meantime already sees that
    // its name has moved or gone.
    names_ = next;
    zk_ = config.zk;
  }
  for (const auto& short_name : gone) {
    log::Infof("[nameservice][Follow] {} is no longer configured: its watch stops", short_name);
    // Stopping comes before clearing because the join lets a fetch in progress finish, and what it
    // stored is then removed.
    StopWatch(short_name);
    container_.ClearNameValues(short_name);
  }
  // The old tasks are joined before UpdateNames, so a fetch they had begun against the old
  // directory or servers does not finish after the new one and overwrite its list.
  for (const auto& [short_name, full_name] : changed) StopWatch(short_name);
  if (!changed.empty()) UpdateNames(config.zk, changed);
}

void NameService::StopWatch(const std::string& short_name) {
  std::unique_ptr<WatchChain> chain;
  {
    std::lock_guard lock(chains_mu_);
    const auto found = chains_.find(short_name);
    if (found == chains_.end()) return;
    // With the entry gone from the map, the next ArmWatcher for this name builds a new chain with
    // its own thread.
    chain = std::move(found->second);
    chains_.erase(found);
  }
  // Joined outside chains_mu_, since the task may be waiting for that mutex in ArmWatcher and the
  // two would block each other. A watcher task must not call this for its own name, as it would be
  // joining itself.
  chain->task.request_stop();
  chain->task.join();
}

}  // namespace agent::discovery
