// ZooKeeper sessions on the multi-threaded C client: one session per connection
// string, kept in a pool and replaced when it has died.
//
// Threads: the C client runs an I/O thread and one event thread per session. Our
// callbacks on the event thread only record the state, wake a waiting connect and
// hand watch events to a ChildWatch; they never block, never make a synchronous
// call and never close a handle. Every other method runs on the caller's thread.
//
// When a session counts as dead. The C client reconnects on its own while its
// servers are down and only learns that the session expired when a server answers
// again, so "dead" here means any of:
//   - the handle reports ZOO_EXPIRED_SESSION_STATE or ZOO_AUTH_FAILED_STATE
//     (the client has given up on it for good);
//   - it was connected once and has been without a connection for longer than the
//     session time-out (3 s, or more when the server granted more): a server would
//     have expired it by now, so waiting for the reconnect to tell us so is pointless.
// A session that is reconnecting for less than the time-out is still alive.
#pragma once

#include <zookeeper/zookeeper.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/clock.h"

namespace agent::discovery {

inline constexpr std::chrono::seconds kZkSessionTimeout{3};
// The least time between two routine name resolutions of the ZooKeeper hosts.
inline constexpr std::chrono::milliseconds kZkResolveDelay{60000};

// One event of a watch, as the client delivered it (or as synthesised when the
// session was closed under the watch).
struct WatchEvent {
  int type = 0;   // ZOO_*_EVENT
  int state = 0;  // ZOO_*_STATE
  std::string path;
  // "{Type:ZOO_CHILD_EVENT State:ZOO_CONNECTED_STATE Path:/a/b}"
  std::string Text() const;
};

// A one-shot child watch: exactly one event, when the children change, the node
// goes away, the session is lost for good or the session is closed (delivered as
// a session event in ZOO_EXPIRED_SESSION_STATE: either way the session is over).
class ChildWatch {
 public:
  // Blocks until the event arrives; nullopt when `stop` was requested first.
  std::optional<WatchEvent> Wait(std::stop_token stop);
  bool Fired() const;
  // Delivers the event; later calls are ignored. Never blocks.
  void Fire(WatchEvent event);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<WatchEvent> event_;
};

// State shared with the client's event thread; lives until the handle is closed.
struct SessionEvents;
class ZkPool;

// One client session. Safe for concurrent use. Closed when the last owner lets go.
class ZkConn {
 public:
  ~ZkConn();
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;

  // Data of one node. A dead session is first replaced through the pool.
  // Errors: "Invalid Path", the client's error text (zerror), the pool's errors.
  absl::StatusOr<std::string> GetNode(const std::string& path);
  // Child names of one node, no watch; same errors as GetNode.
  absl::StatusOr<std::vector<std::string>> ListChildren(const std::string& path);

  struct WatchedChildren {
    std::vector<std::string> children;
    std::shared_ptr<ChildWatch> watch;
  };
  // Child names plus a one-shot child watch, on this session as it is.
  absl::StatusOr<WatchedChildren> ChildrenWithWatch(const std::string& path);

  // See the header comment. Reading it also notes when a lost connection was first seen.
  bool Dead() const;
  // The client's state (ZOO_*_STATE; 0 before the first connection).
  int State() const;
  // Session id and password, e.g. for a test that ends the session from elsewhere.
  clientid_t ClientId() const;

 private:
  friend class ZkPool;
  ZkConn(ZkPool& pool, zhandle_t* handle, std::unique_ptr<SessionEvents> events);
  // Polls the state once a second (at most nine sleeps) until the session is usable.
  absl::Status AwaitSession(const std::string& hosts, std::stop_token shutdown);
  absl::StatusOr<std::string> GetData(const std::string& path) const;
  absl::StatusOr<std::vector<std::string>> GetChildren(const std::string& path) const;
  // This session, or a live replacement from the pool when it has died.
  absl::StatusOr<std::shared_ptr<ZkConn>> LiveSession();

  ZkPool& pool_;
  zhandle_t* handle_;
  std::unique_ptr<SessionEvents> events_;
};

// Sessions by connection string. The pool must outlive every ZkConn it handed out.
class ZkPool {
 public:
  // "scheme:credentials" for a new session, or "" for none (read at each connect).
  using AuthSource = std::function<std::string()>;

  explicit ZkPool(Clock& clock, AuthSource auth = {});
  ~ZkPool();
  ZkPool(const ZkPool&) = delete;
  ZkPool& operator=(const ZkPool&) = delete;

  // The pooled session if it is alive, else a new one (which replaces the pooled
  // one; the old one closes when its last user lets go of it). Errors, logged:
  // "connection string is empty", "connect zk server[\"[h1 h2]\"] timeout 10s",
  // "connect zk server[\"[h1 h2]\"] failed", "connect zk server:[\"[h1 h2]\"]
  // failed, state [\"NAME\"]", or the client's own error when it cannot start.
  absl::StatusOr<std::shared_ptr<ZkConn>> GetZkInstance(const std::string& connstr);
  // The connection string under which `conn` is pooled; "get connstr fail, conn is Invalid".
  absl::StatusOr<std::string> ConnStrOf(const ZkConn& conn) const;
  // Ends waiting connection attempts and makes later ones fail at once (tests, teardown).
  void Shutdown();

  // Handles opened by any pool and not closed yet.
  static int64_t OpenSessions();

 private:
  friend class ZkConn;
  // Opens a session and waits until it is usable; on success it is pooled.
  absl::StatusOr<std::shared_ptr<ZkConn>> Connect(const std::string& connstr);

  Clock& clock_;
  const AuthSource auth_;
  std::stop_source shutdown_;
  mutable std::mutex mu_;  // guards conns_ only; never held while talking to ZooKeeper
  std::map<std::string, std::shared_ptr<ZkConn>> conns_;
};

// The host list of a connection string as the error texts print it: "[h1 h2]".
std::string HostListText(const std::string& connstr);

}  // namespace agent::discovery
