/*
 * Opens ZooKeeper sessions, pools them by connection string, and serves node reads and child
 * watches on them. Connect starts a client handle whose callbacks feed a SessionEvents object,
 * waits in AwaitSession until the handle reports a session, then pools the ZkConn. GetNode and
 * ListChildren ask Dead first and fetch a replacement through the pool when needed, while
 * ChildrenWithWatch returns a ChildWatch that the event thread fires. SessionEvents is shared
 * between that thread and the callers under its own mutex, and it must outlive the handle because
 * the client holds a raw pointer to it.
 */
#include "discovery/zk_session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "log/log.h"

namespace agent::discovery {
namespace {

std::atomic<int64_t> g_open_sessions{0};

bool IsConnected(int state) { return state == ZOO_CONNECTED_STATE; }

// Still on the way to a session: 0 (not started), connecting, associating, not connected.
bool IsConnecting(int state) {
  return state == 0 || state == ZOO_CONNECTING_STATE || state == ZOO_ASSOCIATING_STATE ||
         state == ZOO_NOTCONNECTED_STATE;
}

bool IsGivenUp(int state) { return state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE; }

std::string StateName(int state) {
  if (state == ZOO_EXPIRED_SESSION_STATE) return "ZOO_EXPIRED_SESSION_STATE";
  if (state == ZOO_AUTH_FAILED_STATE) return "ZOO_AUTH_FAILED_STATE";
  if (state == ZOO_CONNECTING_STATE) return "ZOO_CONNECTING_STATE";
  if (state == ZOO_ASSOCIATING_STATE) return "ZOO_ASSOCIATING_STATE";
  if (state == ZOO_CONNECTED_STATE) return "ZOO_CONNECTED_STATE";
  if (state == ZOO_READONLY_STATE) return "ZOO_READONLY_STATE";
  if (state == ZOO_NOTCONNECTED_STATE) return "ZOO_NOTCONNECTED_STATE";
  return "unknown state";
}

std::string EventName(int type) {
  if (type == ZOO_CREATED_EVENT) return "ZOO_CREATED_EVENT";
  if (type == ZOO_DELETED_EVENT) return "ZOO_DELETED_EVENT";
  if (type == ZOO_CHANGED_EVENT) return "ZOO_CHANGED_EVENT";
  if (type == ZOO_CHILD_EVENT) return "ZOO_CHILD_EVENT";
  if (type == ZOO_SESSION_EVENT) return "ZOO_SESSION_EVENT";
  if (type == ZOO_NOTWATCHING_EVENT) return "ZOO_NOTWATCHING_EVENT";
  return "unknown event";
}

// Keeps a missing node and a bad argument apart from the rest, so a caller can tell "not there"
// from "could not ask"; all other codes become Unavailable.
absl::Status ClientError(int rc) {
  const char* text = zerror(rc);
  if (rc == ZNONODE) return absl::NotFoundError(text);
  if (rc == ZBADARGUMENTS) return absl::InvalidArgumentError(text);
  return absl::UnavailableError(text);
}

// --- The C client's own log -------------------------------------------------
//
// The client formats "<time>:<pid>(<thread>):ZOO_ERROR@<function>@<line>: <text>".
// While its servers are down it repeats the same two lines every 50 ms, so a
// text seen in the last minute is dropped.

class RepeatFilter {
 public:
  // The window runs from the last time the text was let through, not from the last time it was
  // seen, so a steady repeat still shows once a minute: passed at 0 s, dropped at 30 s, passed
  // again at 60 s.
  bool Allow(const std::string& text) {
    const auto now = RealClock().SteadyNow();
    std::lock_guard lock(mu_);
    // Expired entries are swept only once the map has passed 256 texts, which spares the usual
    // call a full scan.
    if (last_.size() > 256) std::erase_if(last_, [&](const auto& seen) { return now - seen.second >= kWindow; });
    if (last_.size() > 4096) last_.clear();  // a storm of distinct texts: forget rather than grow
    auto [it, fresh] = last_.try_emplace(text, now);
    if (!fresh && now - it->second < kWindow) return false;
    it->second = now;
    return true;
  }

 private:
  static constexpr std::chrono::minutes kWindow{1};
  std::mutex mu_;
  std::unordered_map<std::string, Clock::SteadyTime> last_;
};

void ForwardClientLog(const char* message) {
  // Allocated once and never deleted, because a client thread may still log while static objects
  // are being destroyed.
  static auto* filter = new RepeatFilter;  // used by client threads until exit
  std::string_view line(message);
  const auto level_at = line.find("):ZOO_");
  if (level_at == std::string_view::npos) return;
  // Skips the "):" so that the rest starts at "ZOO_". Cutting up to the '@' as well turns
  // "...):ZOO_ERROR@f@12: text" into "f@12: text"; with time, pid and thread gone, repeats compare
  // equal in the filter.
  std::string_view rest = line.substr(level_at + 2);
  const bool error = rest.starts_with("ZOO_ERROR@");
  rest = rest.substr(rest.find('@') + 1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
  std::string text(rest);
  if (!filter->Allow(text)) return;
  if (error) {
    log::Warn("[zk_session][client]", text);
  } else {
    log::Debug("[zk_session][client]", text);
  }
}

void QuietClientDebugLevel() {
  static std::once_flag once;
  // The debug level is one setting for the whole process, so the first pool sets it and later
  // pools leave it alone.
  std::call_once(once, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_INFO); });
}

// The server's verdict arrives here, after zoo_add_auth has returned; the return code checked in
// AddAuth covers only what the client itself could detect.
void OnAuthReply(int rc, const void* /*data*/) {
  if (rc != ZOK) log::Errorf("[zk_session][AddAuth] the server refused the credentials of zk_auth: {}", zerror(rc));
}

// Gives the session the site's credentials ("scheme:credentials"); the client sends
// them again after every reconnect. The credentials are never logged.
void AddAuth(zhandle_t* handle, const std::string& auth) {
  if (auth.empty()) return;
  // Only the first colon separates, since the credentials may contain more of them:
  // "digest:user:pw" gives the scheme "digest" and the credentials "user:pw".
  const size_t colon = auth.find(':');
  if (colon == std::string::npos) {
    log::Error("[zk_session][AddAuth] zk_auth is not \"scheme:credentials\", connecting without it");
    return;
  }
  const std::string scheme = auth.substr(0, colon);
  const std::string credentials = auth.substr(colon + 1);
  const int rc = zoo_add_auth(handle, scheme.c_str(), credentials.data(), static_cast<int>(credentials.size()),
                              OnAuthReply, nullptr);
  if (rc != ZOK) log::Errorf("[zk_session][AddAuth] scheme {}: {}", scheme, zerror(rc));
}

}  // namespace

// --- Events from the client's event thread ------------------------------------

struct SessionEvents {
  explicit SessionEvents(Clock& c) : clock(c) {}

  // A session event on the global watcher.
  void OnSession(int state) {
    // Starts without a stop state, so stop_possible() below is true only if a wake-up was copied
    // in.
    std::stop_source wake_now(std::nostopstate);
    {
      std::lock_guard lock(mu);
      if (IsConnected(state)) {
        connected_once = true;
        lost_since.reset();
      } else {
        NoteLost();
      }
      // Connecting states leave the sleeper alone, as it has nothing new to act on; a connected,
      // expired or refused session wakes it early.
      if (!IsConnecting(state)) wake_now = wake;
    }
    // Done after the lock is released because request_stop runs registered stop callbacks on this
    // very thread.
    if (wake_now.stop_possible()) wake_now.request_stop();
  }

  // An event on a child watch; session events only end it when the session is gone.
  void OnWatch(uint64_t id, int type, int state, const char* path) {
    // The client reports each connection change to its watches too. A mere disconnect keeps the
    // watch, which the client sets again after reconnecting.
    if (type == ZOO_SESSION_EVENT && !IsGivenUp(state)) return;
    std::shared_ptr<ChildWatch> watch;
    {
      std::lock_guard lock(mu);
      auto it = watches.find(id);
      if (it == watches.end()) return;
      // Taking the entry out under the lock makes the watch one-shot: a second event for the same
      // id finds nothing. Firing happens outside the lock, so mu and the watch's own mutex are
      // never nested.
      watch = std::move(it->second);
      watches.erase(it);
    }
    watch->Fire({type, state, path ? path : ""});
  }

  // A fresh wake-up for the next sleep of a connect attempt.
  std::stop_source ArmWake() {
    std::lock_guard lock(mu);
    // Copies of a stop_source share one stop state, so the caller's copy is stopped when OnSession
    // stops the stored one. A used source cannot be reset, hence a new one for each round.
    wake = std::stop_source();
    return wake;
  }

  // The client is given this id instead of a pointer, so an event that arrives after the watch was
  // dropped is looked up in vain and does no harm.
  uint64_t AddWatch(std::shared_ptr<ChildWatch> watch) {
    std::lock_guard lock(mu);
    const uint64_t id = next_watch_id++;
    watches.emplace(id, std::move(watch));
    return id;
  }

  void DropWatch(uint64_t id) {
    std::lock_guard lock(mu);
    watches.erase(id);
  }

  // After the handle is closed: the final event for every watch still waiting.
  void CloseWatches(int state) {
    std::map<uint64_t, std::shared_ptr<ChildWatch>> left;
    {
      std::lock_guard lock(mu);
      left.swap(watches);
    }
    for (auto& [id, watch] : left) watch->Fire({ZOO_SESSION_EVENT, state, ""});
  }

  // A loss is noted here as well as in OnSession, since the handle's state may show it before the
  // event is delivered. A session that never connected has no lost_since and so never counts as
  // lost. The limit must be exceeded: with 3 s, a loss noted at 10 s is still tolerated at exactly
  // 13 s.
  bool LostLongerThan(int state, std::chrono::nanoseconds limit) {
    std::lock_guard lock(mu);
    if (IsConnected(state)) return false;
    NoteLost();
    return lost_since && clock.SteadyNow() - *lost_since > limit;
  }

  Clock& clock;
  // Guards every member below it.
  std::mutex mu;
  std::stop_source wake;
  bool connected_once = false;
  // When the present loss was first noticed; empty while connected and before the first
  // connection. OnSession clears it.
  std::optional<Clock::SteadyTime> lost_since;
  std::map<uint64_t, std::shared_ptr<ChildWatch>> watches;
  uint64_t next_watch_id = 1;

 private:
  // Call with mu held. Keeps the earliest time, so repeated disconnect events do not restart the
  // time-out.
  void NoteLost() {
    if (connected_once && !lost_since) lost_since = clock.SteadyNow();
  }
};

namespace {

void OnSessionEvent(zhandle_t*, int type, int state, const char*, void* context) {
  if (type == ZOO_SESSION_EVENT) static_cast<SessionEvents*>(context)->OnSession(state);
}

void OnChildWatchEvent(zhandle_t* handle, int type, int state, const char* path, void* context) {
  // The context argument carries the watch id here, so the SessionEvents comes from the handle,
  // where zookeeper_init2 stored it.
  auto* events = static_cast<SessionEvents*>(const_cast<void*>(zoo_get_context(handle)));
  events->OnWatch(reinterpret_cast<uintptr_t>(context), type, state, path);
}

}  // namespace

// --- WatchEvent / ChildWatch -------------------------------------------------------

std::string WatchEvent::Text() const {
  return "{Type:" + EventName(type) + " State:" + StateName(state) + " Path:" + path + "}";
}

std::optional<WatchEvent> ChildWatch::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The wait returns the predicate's value, so an event that has already arrived is returned even
  // if stop was requested too. The event stays stored, and later or parallel waiters get the same
  // one.
  if (!cv_.wait(lock, stop, [&] { return event_.has_value(); })) return std::nullopt;
  return event_;
}

bool ChildWatch::Fired() const {
  std::lock_guard lock(mu_);
  return event_.has_value();
}

void ChildWatch::Fire(WatchEvent event) {
  {
    std::lock_guard lock(mu_);
    // The first event wins, so no waiter can see it change.
    if (event_) return;
    event_ = std::move(event);
  }
  cv_.notify_all();
}

// --- ZkConn ---------------------------------------------------------------------------

ZkConn::ZkConn(ZkPool& pool, zhandle_t* handle, std::unique_ptr<SessionEvents> events)
    : pool_(pool), handle_(handle), events_(std::move(events)) {
  ++g_open_sessions;
}

ZkConn::~ZkConn() {
  // Read before closing, because the handle is freed by the close.
  const int state = zoo_state(handle_);
  zookeeper_close(handle_);  // joins the client's threads: no callback runs after this
  --g_open_sessions;
  // Runs after the close so that no callback can compete for the watches. Whoever still waits on a
  // ChildWatch is released here, since the watch may outlive the session.
  events_->CloseWatches(IsGivenUp(state) ? state : ZOO_EXPIRED_SESSION_STATE);
}

int ZkConn::State() const { return zoo_state(handle_); }

clientid_t ZkConn::ClientId() const { return *zoo_client_id(handle_); }

bool ZkConn::Dead() const {
  const int state = zoo_state(handle_);
  if (IsGivenUp(state)) return true;
  // The server may have granted more than we asked for (its minimum is two ticks).
  const std::chrono::milliseconds granted(zoo_recv_timeout(handle_));
  // The larger of the two limits applies: a grant of 4000 ms gives 4 s, a grant of 2000 ms still
  // gives 3 s.
  return events_->LostLongerThan(state, std::max<std::chrono::nanoseconds>(granted, kZkSessionTimeout));
}

absl::Status ZkConn::AwaitSession(const std::string& hosts, std::stop_token shutdown) {
  for (int polls = 1;; ++polls) {
    // Must come before the state is read. An event that lands between the read and the sleep then
    // stops this source and the sleep ends at once; armed later, that event would be missed.
    std::stop_source wake = events_->ArmWake();
    const int state = zoo_state(handle_);
    if (IsConnected(state)) return absl::OkStatus();
    if (state == ZOO_EXPIRED_SESSION_STATE) {
      log::Errorf("connect zk server:[\"{}\"] failed:", hosts);
      return absl::UnavailableError(fmt::format("connect zk server[\"{}\"] failed", hosts));
    }
    if (!IsConnecting(state)) {
      const std::string text =
          fmt::format("connect zk server:[\"{}\"] failed, state [\"{}\"]", hosts, StateName(state));
      log::Error(text);
      return absl::UnavailableError(text);
    }
    // Gives up at the tenth look, after nine sleeps of at most one second each.
    if (polls == 10) {
      log::Errorf("connect zk server:[\"{}\"] timeout 10s", hosts);
      return absl::DeadlineExceededError(fmt::format("connect zk server[\"{}\"] timeout 10s", hosts));
    }
    // Links shutdown to this round's sleep. If shutdown was already requested, the callback runs
    // right here in the constructor and the sleep does not hold things up.
    std::stop_callback on_shutdown(shutdown, [wake]() mutable { wake.request_stop(); });
    events_->clock.SleepFor(std::chrono::seconds(1), wake.get_token());
    if (shutdown.stop_requested()) return absl::CancelledError("zk pool is shut down");
  }
}

absl::StatusOr<std::string> ZkConn::GetData(const std::string& path) const {
  std::string data(4096, '\0');
  for (int tries = 0; tries < 3; ++tries) {
    int length = static_cast<int>(data.size());
    Stat stat{};
    const int rc = zoo_get(handle_, path.c_str(), 0, data.data(), &length, &stat);
    if (rc != ZOK) return ClientError(rc);
    // dataLength is the node's full size, while length is what was copied. A node of 10000 bytes
    // fills the first 4096, the buffer grows to 10000 and the second read fits, unless the node
    // has grown again meanwhile.
    if (stat.dataLength <= static_cast<int>(data.size())) {
      // The client reports a length of -1 for a node without data, which becomes an empty string.
      data.resize(length < 0 ? 0 : length);
      return data;
    }
    data.resize(stat.dataLength);  // grew past the buffer: read again with room for it
  }
  return absl::UnavailableError("node data keeps growing");
}

namespace {
// Copies the names and frees the client's array, so call it once, and only after a successful call
// filled the vector.
std::vector<std::string> TakeStrings(String_vector& strings) {
  std::vector<std::string> names(strings.data, strings.data + strings.count);
  deallocate_String_vector(&strings);
  return names;
}
}  // namespace

absl::StatusOr<std::vector<std::string>> ZkConn::GetChildren(const std::string& path) const {
  String_vector strings{};
  const int rc = zoo_get_children(handle_, path.c_str(), 0, &strings);
  if (rc != ZOK) return ClientError(rc);
  return TakeStrings(strings);
}

absl::StatusOr<ZkConn::WatchedChildren> ZkConn::ChildrenWithWatch(const std::string& path) {
  auto watch = std::make_shared<ChildWatch>();
  // Registered before the request, because the event thread may deliver the event before
  // zoo_wget_children has returned.
  const uint64_t id = events_->AddWatch(watch);
  String_vector strings{};
  const int rc = zoo_wget_children(handle_, path.c_str(), OnChildWatchEvent, reinterpret_cast<void*>(id), &strings);
  if (rc != ZOK) {
    events_->DropWatch(id);
    return ClientError(rc);
  }
  return WatchedChildren{TakeStrings(strings), std::move(watch)};
}

// The replacement is returned, not swapped in: this object stays dead, and the caller's shared_ptr
// keeps the new session open during its read.
absl::StatusOr<std::shared_ptr<ZkConn>> ZkConn::LiveSession() {
  auto connstr = pool_.ConnStrOf(*this);
  if (!connstr.ok()) return connstr.status();
  return pool_.GetZkInstance(*connstr);
}

absl::StatusOr<std::string> ZkConn::GetNode(const std::string& path) {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  if (!Dead()) return GetData(path);
  auto live = LiveSession();
  if (!live.ok()) return live.status();
  return (*live)->GetData(path);
}

absl::StatusOr<std::vector<std::string>> ZkConn::ListChildren(const std::string& path) {
  if (path.empty()) return absl::InvalidArgumentError("Invalid Path");
  if (!Dead()) return GetChildren(path);
  auto live = LiveSession();
  if (!live.ok()) return live.status();
  return (*live)->GetChildren(path);
}

// --- ZkPool ---------------------------------------------------------------------------

std::string HostListText(const std::string& connstr) {
  std::string text = "[";
  for (char c : connstr) text += c == ',' ? ' ' : c;
  return text + "]";
}

ZkPool::ZkPool(Clock& clock, AuthSource auth) : clock_(clock), auth_(std::move(auth)) { QuietClientDebugLevel(); }

ZkPool::~ZkPool() {
  Shutdown();
  // Declared outside the lock's scope so that the sessions close after mu_ is released; closing
  // one joins client threads.
  std::map<std::string, std::shared_ptr<ZkConn>> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
}

void ZkPool::Shutdown() { shutdown_.request_stop(); }

int64_t ZkPool::OpenSessions() { return g_open_sessions.load(); }

absl::StatusOr<std::shared_ptr<ZkConn>> ZkPool::GetZkInstance(const std::string& connstr) {
  std::shared_ptr<ZkConn> pooled;
  {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(connstr); it != conns_.end()) pooled = it->second;
  }
  // Checked without the lock on a shared copy. Callers that find the same session dead at once
  // each connect, and the last to finish stays in the pool.
  if (pooled && !pooled->Dead()) return pooled;
  return Connect(connstr);
}

absl::StatusOr<std::string> ZkPool::ConnStrOf(const ZkConn& conn) const {
  std::lock_guard lock(mu_);
  // Compares addresses, so a session that the pool has since replaced is not found.
  for (const auto& [connstr, pooled] : conns_) {
    if (pooled.get() == &conn) return connstr;
  }
  return absl::NotFoundError("get connstr fail, conn is Invalid");
}

absl::StatusOr<std::shared_ptr<ZkConn>> ZkPool::Connect(const std::string& connstr) {
  if (connstr.empty()) {
    log::Errorf("connect zk server failed:connection string is empty");
    return absl::InvalidArgumentError("connection string is empty");
  }
  if (shutdown_.stop_requested()) return absl::CancelledError("zk pool is shut down");
  const std::string hosts = HostListText(connstr);
  auto events = std::make_unique<SessionEvents>(clock_);
  // The client keeps the events pointer as its context. Moving the unique_ptr into the ZkConn
  // leaves the address unchanged, and the ZkConn closes the handle before it frees the object. The
  // time-out is passed in milliseconds: 3 s becomes 3000.
  zhandle_t* handle =
      zookeeper_init2(connstr.c_str(), OnSessionEvent, static_cast<int>(kZkSessionTimeout.count() * 1000), nullptr,
                      events.get(), 0, ForwardClientLog);
  if (handle == nullptr) {
    const std::string error = std::strerror(errno);
    log::Errorf("connect zk server[\"{}\"] failed:{}", hosts, error);
    return absl::UnavailableError(error);
  }
  // By default the client resolves the host names on every wake of its I/O thread
  // (twice a second at our session time-out), a socket and a netlink dump each time;
  // once a minute still follows DNS changes, and a lost connection resolves at once.
  zoo_set_servers_resolution_delay(handle, static_cast<int>(kZkResolveDelay.count()));
  if (auth_) AddAuth(handle, auth_());
  // From here the ZkConn owns the handle, so a failed wait below closes it on return. The
  // constructor is private, which rules out make_shared.
  std::shared_ptr<ZkConn> conn(new ZkConn(*this, handle, std::move(events)));
  if (auto status = conn->AwaitSession(hosts, shutdown_.get_token()); !status.ok()) return status;
  std::shared_ptr<ZkConn> replaced;  // closed after the lock is released
  {
    std::lock_guard lock(mu_);
    // For a first connection the map entry is created empty, and replaced stays null.
    replaced = std::exchange(conns_[connstr], conn);
  }
  return conn;
}

}  // namespace agent::discovery
