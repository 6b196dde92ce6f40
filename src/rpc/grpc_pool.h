// Pools of idle gRPC client connections, keyed by "ip:port".
//
// A caller takes a connection for one call and gives it back (ConnLease does that
// whatever happens). The transfer pool reuses any idle connection to any transfer
// instance; the heartbeat pool picks the instance by a hash ring over the host's
// own address. A sweeper drops addresses that left the name service.
//
// Threads: every method may be called from any task. The map is changed under the
// write lock; no connection is dialled, used or closed while the lock is held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <grpcpp/channel.h>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "core/config.h"
#include "discovery/name_container.h"

namespace agent::rpc {

struct GrpcConn {
  std::shared_ptr<grpc::Channel> channel;
  std::string addr;        // the address it was dialled to
  int64_t time_stamp = 0;  // Unix seconds: dialled, then last given back
  TlsConfig tls;           // the settings it was dialled with
};

// A channel to a central service: plaintext while `tls` is off, else TLS as
// ChannelCredentialsFor makes it, with the server's name checked against
// tls.server_name when set. `ignore_proxy` leaves the environment's proxy settings
// aside. An error (logged) when the TLS files cannot be used: nothing is dialled.
absl::StatusOr<std::shared_ptr<grpc::Channel>> DialChannel(const std::string& addr, bool ignore_proxy,
                                                           const TlsConfig& tls);

// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN".
const char* ChannelStateName(grpc_connectivity_state state);

// Every instance of `short_name` as "ip:port".
absl::StatusOr<std::set<std::string>> GetAllServiceAddr(const discovery::NameContainer& names,
                                                        const std::string& short_name);

class GrpcPool {
 public:
  using Dialer =
      std::function<absl::StatusOr<std::shared_ptr<grpc::Channel>>(const std::string& addr, const TlsConfig& tls)>;
  static constexpr std::chrono::seconds kSweepPeriod{1800};

  struct Taken {
    std::unique_ptr<GrpcConn> conn;
    bool is_new = false;
    std::string pooled_addr;  // the entry an idle connection came from; empty for a new one
  };

  explicit GrpcPool(
      Clock& clock,
      Dialer dial = [](const std::string& addr, const TlsConfig& tls) { return DialChannel(addr, true, tls); });

  // Any idle usable connection, whatever its address; else a new one to `requested_addr`.
  // `tls` is the current configuration's: when it differs from the one the pooled
  // connections were dialled with, they are all closed first.
  absl::StatusOr<Taken> GetOneConn(const std::string& requested_addr, const TlsConfig& tls = {});
  // An idle or new connection to the heartbeat instance the ring picks for `host_ip`.
  absl::StatusOr<Taken> GetOneHbsConn(const discovery::NameContainer& names, const std::string& host_ip,
                                      const TlsConfig& tls = {});
  // Gives a connection back, or drops it when it went bad or was dialled with other TLS settings.
  void Close(std::unique_ptr<GrpcConn> conn);
  // Appends the connection to the address's idle list; drops it when the address was cleared.
  void RestoreConn(std::unique_ptr<GrpcConn> conn, const std::string& addr);
  // Removes the addresses and drops their idle connections.
  void ClearConn(const std::vector<std::string>& addrs);
  // One sweep: clears every address that `short_name` no longer lists.
  void ClearExpired(const discovery::NameContainer& names, const std::string& short_name);
  // Sweeps every kSweepPeriod until stopped.
  void ClearExpireConns(const discovery::NameContainer& names, const std::string& short_name, std::stop_token stop);

  // Address → number of idle connections (addresses without any show 0).
  std::map<std::string, size_t> GetConnNums() const;
  // Address → times of its idle connections ("2024-03-05 07:08:09", local time).
  std::map<std::string, std::vector<std::string>> GetConnInfo() const;

 private:
  std::unique_ptr<GrpcConn> TakeIdle(const std::string* only_addr, std::string* from_addr);
  absl::StatusOr<std::unique_ptr<GrpcConn>> Dial(const std::string& addr, const TlsConfig& tls);
  // Closes every idle connection when `tls` is not what they were dialled with.
  void DropIfTlsChanged(const TlsConfig& tls);
  void MallocGrpcCache(const std::string& addr);

  Clock& clock_;
  Dialer dial_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<GrpcConn>>> idle_;
  TlsConfig tls_;  // what the idle connections were dialled with
};

// Holds a taken connection for one call and gives it back to its pool at the end.
class ConnLease {
 public:
  ConnLease(GrpcPool& pool, std::unique_ptr<GrpcConn> conn) : pool_(pool), conn_(std::move(conn)) {}
  ~ConnLease() {
    if (conn_) pool_.Close(std::move(conn_));
  }
  ConnLease(const ConnLease&) = delete;
  ConnLease& operator=(const ConnLease&) = delete;
  GrpcConn& operator*() const { return *conn_; }
  GrpcConn* operator->() const { return conn_.get(); }

 private:
  GrpcPool& pool_;
  std::unique_ptr<GrpcConn> conn_;
};

}  // namespace agent::rpc
