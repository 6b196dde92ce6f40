/*
 * Lends idle gRPC connections out of per-address lists and takes them back after use. A request
 * first settles the TLS settings, then tries TakeIdle, and dials when that yields nothing. Dial
 * creates the map entry for an address, while RestoreConn appends only to an existing one, so
 * erasing an entry also disposes of connections still in use once they come back. mu_ guards idle_
 * and tls_ together; connections to be closed are moved into locals and destroyed after it is
 * released.
 */
#include "rpc/grpc_pool.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/fmt_absl.h"
#include "log/log.h"
#include "rpc/channel_credentials.h"
#include "rpc/hash_ring.h"

namespace agent::rpc {
namespace {

// IDLE and CONNECTING count as usable, because gRPC connects an idle channel when a call starts.
bool Unavailable(grpc_connectivity_state state) {
  return state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN;
}

std::string LocalTimeText(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

absl::StatusOr<std::shared_ptr<grpc::Channel>> DialChannel(const std::string& addr, bool ignore_proxy,
                                                           const TlsConfig& tls) {
  auto credentials = ChannelCredentialsFor(tls);
  if (!credentials.ok()) {
    log::Errorf("[grpc][DialChannel] no connection to {}: {}", addr, credentials.status());
    return credentials.status();
  }
  grpc::ChannelArguments args;
  if (!tls.server_name.empty()) args.SetSslTargetNameOverride(tls.server_name);
  if (ignore_proxy) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // One TCP connection per channel, so pooled channels are separate connections.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A service that comes back is reached within seconds, not minutes.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  // Creating the channel does not wait for a connection: an unreachable service shows up in the
  // channel's state or the first call, not as an error here.
  return grpc::CreateCustomChannel(addr, *credentials, args);
}

const char* ChannelStateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "Invalid-State";
}

absl::StatusOr<std::set<std::string>> GetAllServiceAddr(const discovery::NameContainer& names,
                                                        const std::string& short_name) {
  auto nodes = names.GetNameBatch(short_name);
  if (!nodes.ok()) return nodes.status();
  // The set sorts and merges duplicates, so two nodes with the same ip:port count once. An empty
  // node list gives an empty set, not an error.
  std::set<std::string> addrs;
  for (const auto& node : *nodes) addrs.insert(node.ip + ":" + std::to_string(node.port));
  return addrs;
}

GrpcPool::GrpcPool(Clock& clock, Dialer dial) : clock_(clock), dial_(std::move(dial)) {}

// A null only_addr accepts any address, so the first non-empty list in string order wins. Its
// front is the connection given back longest ago, since RestoreConn appends at the back.
std::unique_ptr<GrpcConn> GrpcPool::TakeIdle(const std::string* only_addr, std::string* from_addr) {
  std::unique_ptr<GrpcConn> conn;
  {
    std::unique_lock lock(mu_);
    for (auto& [addr, list] : idle_) {
      if (list.empty() || (only_addr && addr != *only_addr)) continue;
      conn = std::move(list.front());
      list.erase(list.begin());
      *from_addr = addr;
      break;
    }
  }
  // One candidate is tried per call; when it has gone bad the result is null, as for an empty
  // pool, and the caller dials.
  if (conn && Unavailable(conn->channel->GetState(false))) {
    log::Errorf("[grpc][GetOneConn] grpcConn from pool is not available, addr:{}\n", conn->addr);
    return nullptr;  // dropping the channel closes it
  }
  return conn;
}

absl::StatusOr<std::unique_ptr<GrpcConn>> GrpcPool::Dial(const std::string& addr, const TlsConfig& tls) {
  auto channel = dial_(addr, tls);
  if (!channel.ok()) return channel.status();
  auto conn = std::make_unique<GrpcConn>();
  conn->channel = *std::move(channel);
  conn->addr = addr;
  conn->tls = tls;
  conn->time_stamp = UnixSeconds(clock_.Now());
  // Reached only after a successful dial, so a failed one adds no entry. Without the entry
  // RestoreConn would drop this connection after its first use.
  MallocGrpcCache(addr);
  return conn;
}

void GrpcPool::DropIfTlsChanged(const TlsConfig& tls) {
  std::vector<std::unique_ptr<GrpcConn>> closing;
  {
    std::unique_lock lock(mu_);
    if (tls == tls_) return;
    // Changed under the same lock that empties the lists, so no connection with the old settings
    // can be put back in between. Those in use now are dropped when RestoreConn compares their
    // tls.
    tls_ = tls;
    for (auto& [addr, list] : idle_) {
      for (auto& conn : list) closing.push_back(std::move(conn));
      list.clear();
    }
  }
  if (!closing.empty())
    log::Infof("[grpc][GetOneConn] tls settings changed, closing {} pooled connections", closing.size());
}

absl::StatusOr<GrpcPool::Taken> GrpcPool::GetOneConn(const std::string& requested_addr, const TlsConfig& tls) {
  DropIfTlsChanged(tls);
  Taken taken;
  std::string from;
  taken.conn = TakeIdle(nullptr, &from);
  if (taken.conn) {
    const auto state = taken.conn->channel->GetState(false);
    if (state != GRPC_CHANNEL_READY)
      log::Infof("[grpc][GetOneConn] status info,status:{}, addr:{}\n", ChannelStateName(state), taken.conn->addr);
    taken.pooled_addr = from;
    return taken;
  }
  // Checked only now: an idle connection serves the caller even without an address.
  if (requested_addr.empty()) {
    log::Errorf("[grpc][GetOneConn] new grpc connection error:{}, addr:{}\n", "empty address", requested_addr);
    return absl::InvalidArgumentError("empty address");
  }
  auto dialled = Dial(requested_addr, tls);
  if (!dialled.ok()) return dialled.status();
  taken.conn = *std::move(dialled);
  taken.is_new = true;
  return taken;
}

absl::StatusOr<GrpcPool::Taken> GrpcPool::GetOneHbsConn(const discovery::NameContainer& names,
                                                        const std::string& host_ip, const TlsConfig& tls) {
  DropIfTlsChanged(tls);
  auto addrs = GetAllServiceAddr(names, discovery::kHeartbeatNs);
  if (!addrs.ok()) {
    log::Errorf("[grpc][GetOneHbsConn] get service addr failed, error:{}\n", addrs.status());
    return addrs.status();
  }
  // The ring is rebuilt from the current names on each call, so a changed instance list takes
  // effect at once.
  auto addr = HashRing(std::vector<std::string>(addrs->begin(), addrs->end())).Get(host_ip);
  if (!addr.ok()) {
    log::Errorf("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: {}\n", addr.status());
    return addr.status();
  }
  Taken taken;
  std::string from;
  taken.conn = TakeIdle(&*addr, &from);
  if (!taken.conn) {
    auto dialled = Dial(*addr, tls);
    if (!dialled.ok()) return dialled.status();
    taken.conn = *std::move(dialled);
    taken.is_new = true;
  }
  return taken;
}

void GrpcPool::Close(std::unique_ptr<GrpcConn> conn) {
  if (!conn || Unavailable(conn->channel->GetState(false))) return;  // dropped: closed
  // Copied first, because RestoreConn takes addr by reference and the string inside the connection
  // dies with it when it is dropped.
  const std::string addr = conn->addr;
  RestoreConn(std::move(conn), addr);
}

void GrpcPool::RestoreConn(std::unique_ptr<GrpcConn> conn, const std::string& addr) {
  std::unique_lock lock(mu_);
  const auto it = idle_.find(addr);
  if (it == idle_.end() || conn->tls != tls_) {
    lock.unlock();
    conn.reset();  // the address was cleared, or TLS settings changed, while the connection was in use
    return;
  }
  conn->time_stamp = UnixSeconds(clock_.Now());
  it->second.push_back(std::move(conn));
}

void GrpcPool::ClearConn(const std::vector<std::string>& addrs) {
  for (const auto& addr : addrs) {
    std::vector<std::unique_ptr<GrpcConn>> closing;
    {
      std::unique_lock lock(mu_);
      const auto it = idle_.find(addr);
      if (it == idle_.end()) continue;
      closing = std::move(it->second);
      idle_.erase(it);
    }
    closing.clear();  // closed outside the lock
  }
}

void GrpcPool::MallocGrpcCache(const std::string& addr) {
  std::unique_lock lock(mu_);
  // try_emplace leaves an existing list and its connections alone.
  idle_.try_emplace(addr);
}

void GrpcPool::ClearExpired(const discovery::NameContainer& names, const std::string& short_name) {
  auto current = GetAllServiceAddr(names, short_name);
  // A failed lookup clears nothing, so trouble in the name service does not cost the pooled
  // connections.
  if (!current.ok()) {
    log::Errorf("[ClearExpireConns] get all transfer addrs failed: {}\n", current.status());
    return;
  }
  // The addresses are collected first because ClearConn locks mu_ exclusively, which would
  // deadlock under this shared lock.
  std::vector<std::string> expired;
  {
    std::shared_lock lock(mu_);
    for (const auto& [addr, list] : idle_)
      if (!current->contains(addr)) expired.push_back(addr);
  }
  if (expired.empty()) return;
  log::Infof("[grpc][ClearExpireConns] expire transfer nodes: [{}]\n", fmt::join(expired, " "));
  ClearConn(expired);
}

void GrpcPool::ClearExpireConns(const discovery::NameContainer& names, const std::string& short_name,
                                std::stop_token stop) {
  while (clock_.SleepFor(kSweepPeriod, stop)) ClearExpired(names, short_name);
}

std::map<std::string, size_t> GrpcPool::GetConnNums() const {
  std::shared_lock lock(mu_);
  std::map<std::string, size_t> nums;
  for (const auto& [addr, list] : idle_) nums[addr] = list.size();
  return nums;
}

std::map<std::string, std::vector<std::string>> GrpcPool::GetConnInfo() const {
  std::shared_lock lock(mu_);
  // Unlike in GetConnNums, an address without idle connections is missing here, because its key is
  // created by its first time entry.
  std::map<std::string, std::vector<std::string>> info;
  for (const auto& [addr, list] : idle_)
    for (const auto& conn : list) info[addr].push_back(LocalTimeText(conn->time_stamp));
  return info;
}

}  // namespace agent::rpc
