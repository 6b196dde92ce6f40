/*
 * Makes the calls to the heartbeat service, one attempt per method call. Each call method hands
 * WithConnection a lambda; WithConnection leases a connection, sets the deadline, builds the stub
 * and runs the lambda, which fills the request, calls the service and logs. Failing to get a
 * connection returns before the lambda runs, and a failed RPC comes back as the status FromGrpc
 * makes. Two of the calls log through small JSON mirror structs, the other two through protobuf's
 * text form.
 */
#include "rpc/hbs_client.h"

#include "common/uuid.h"
#include "log/log.h"
#include "proto/kestrel3.grpc.pb.h"
#include "rpc/grpc_status.h"

namespace agent::rpc {
namespace {

struct AliveRequestLog {
  std::string ip, session_id;
  int64_t time_stamp = 0, count = 0;
};
// Here count stands before time_stamp, the reverse of AliveRequestLog. Both structs are filled by
// position, so swapping the two integers would still compile and log each under the other's name.
struct AliveReplyLog {
  std::string ip;
  int64_t count = 0, time_stamp = 0;
};
struct KlogRequestLog {
  std::string ip, session_id;
  int64_t time_stamp = 0;
};
// Filled by position in KlogReplyLogForm; the three strings must keep this order.
struct KlogItemLog {
  int64_t id = 0;
  std::string name, content, short_name;
};
struct KlogReplyLog {
  std::vector<KlogItemLog> items;
  std::string session_id;
};

}  // namespace
}  // namespace agent::rpc

namespace agent::json {
using namespace agent::rpc;
// A template can be specialised only in a namespace that encloses it, hence the step into
// agent::json; the using directive brings the log structs along.
template <>
struct Fields<AliveRequestLog> {
  static constexpr std::string_view kName = "HeartbeatAliveRequest";
  static constexpr auto kList = std::make_tuple(Field("Ip", &AliveRequestLog::ip, kOmitEmpty),
                                                Field("SessionId", &AliveRequestLog::session_id, kOmitEmpty),
                                                Field("TimeStamp", &AliveRequestLog::time_stamp, kOmitEmpty),
                                                Field("Count", &AliveRequestLog::count, kOmitEmpty));
};
// The reply forms pass no kOmitEmpty, while the request forms pass it for each field.
template <>
struct Fields<AliveReplyLog> {
  static constexpr std::string_view kName = "HeartbeatAliveResponse";
  static constexpr auto kList = std::make_tuple(Field("Ip", &AliveReplyLog::ip), Field("Count", &AliveReplyLog::count),
                                                Field("TimeStamp", &AliveReplyLog::time_stamp));
};
template <>
struct Fields<KlogRequestLog> {
  static constexpr std::string_view kName = "KernelLogConfRequest";
  static constexpr auto kList = std::make_tuple(Field("Ip", &KlogRequestLog::ip, kOmitEmpty),
                                                Field("SessionId", &KlogRequestLog::session_id, kOmitEmpty),
                                                Field("TimeStamp", &KlogRequestLog::time_stamp, kOmitEmpty));
};
template <>
struct Fields<KlogItemLog> {
  static constexpr std::string_view kName = "KlogConf";
  static constexpr auto kList =
      std::make_tuple(Field("Id", &KlogItemLog::id), Field("Name", &KlogItemLog::name),
                      Field("Content", &KlogItemLog::content), Field("ShortName", &KlogItemLog::short_name));
};
// Encoding a reply also encodes its items, so the KlogItemLog form belongs with this one. Both
// must be declared before the first Encode that uses them.
template <>
struct Fields<KlogReplyLog> {
  static constexpr std::string_view kName = "KernelLogConfResponse";
  static constexpr auto kList =
      std::make_tuple(Field("Items", &KlogReplyLog::items), Field("SessionId", &KlogReplyLog::session_id));
};
}  // namespace agent::json

namespace agent::rpc {
namespace {

std::string KlogReplyLogForm(const kestrel3::KernelLogConfResponse& reply) {
  KlogReplyLog log{{}, reply.sessionid()};
  for (const auto& conf : reply.klogconfs())
    log.items.push_back({conf.id(), conf.name(), conf.content(), conf.shortname()});
  return json::Encode(log);
}

}  // namespace

// The pool and the counters cannot be copied, so they are held by reference and must outlive the
// client. A null gauges is allowed: connections are then counted but not published.
HbsClient::HbsClient(ConfigStore& config, const discovery::NameContainer& names, GrpcPool& pool, HbsCounters& counters,
                     Clock& clock, ConnectionGauges* gauges)
    : config_(config), names_(names), pool_(pool), counters_(counters), clock_(clock), gauges_(gauges) {}

// What one call needs once a connection is held.
struct HbsClient::Call {
  // The members refer to locals of WithConnection and to the leased connection, so a Call is valid
  // only while the lambda runs and must not be kept.
  kestrel3::HeartBeater::Stub& stub;
  grpc::ClientContext& context;
  const std::string& endpoint;
};

// Reply cannot be deduced from the arguments, so callers name it; `function` only labels the log
// line.
template <class Reply, class Invoke>
absl::StatusOr<Reply> HbsClient::WithConnection(const char* function, Invoke&& call) {
  // Read once, so the ring key, the TLS settings and the timeout come from the same configuration.
  // The ring uses config->ip, while the request carries the ip its caller passed.
  const auto config = config_.Get();
  auto taken = pool_.GetOneHbsConn(names_, config->ip, config->tls);
  if (!taken.ok()) {
    log::Errorf("[grpc][{}] connect to hbs failed, add:{}, error:{}\n", function, "", taken.status());
    return taken.status();
  }
  // Declared before the context and the stub, so it is destroyed after them: the connection
  // returns to the pool only when the call's objects are gone, on the error paths too.
  ConnLease conn(pool_, std::move(taken->conn));
  if (taken->is_new) {
    // The increment yields the new total, so a fifth dial publishes 5. It is counted before the
    // RPC, whose failure does not take it back.
    const int64_t created = ++counters_.create_grpc_connections;
    if (gauges_) gauges_->SetHbsCreate(created);
  }
  grpc::ClientContext context;
  // A new channel has not connected yet, so this time also covers the connection set-up.
  SetDeadline(context, config->heartbeat.timeout);
  auto stub = kestrel3::HeartBeater::NewStub(conn->channel);
  return call(Call{*stub, context, conn->addr});
}

absl::StatusOr<kestrel3::MonitorItemsResponse> HbsClient::MinePlugins(const std::string& ip) {
  // The lambda states its return type because it returns a status on one path and a reply on the
  // other, which could not be deduced.
  return WithConnection<kestrel3::MonitorItemsResponse>(
      "MinePlugins", [&](Call c) -> absl::StatusOr<kestrel3::MonitorItemsResponse> {
        kestrel3::MonitorItemsRequest request;
        request.set_ip(ip);
        // A new id for each call, so a caller's repeated attempt carries a different one.
        request.set_sessionid(NewSessionId());
        log::Debugf("[grpc][MinePlugins] request to hbs {},body: {}", c.endpoint, TextForm(request));
        kestrel3::MonitorItemsResponse reply;
        if (auto status = FromGrpc(c.stub.MonitorItems(&c.context, request, &reply)); !status.ok()) {
          log::Errorf("[grpc][MinePlugins] sync my plugins from hbs {} failed: {}", c.endpoint, status);
          return status;
        }
        log::Infof("[grpc][MinePlugins] response from hbs {},body: {}", c.endpoint, TextForm(reply));
        return reply;
      });
}

absl::StatusOr<kestrel3::KernelLogConfResponse> HbsClient::MineKernelLogKeywords(const std::string& ip) {
  return WithConnection<kestrel3::KernelLogConfResponse>(
      "MineKernelLogKeywords", [&](Call c) -> absl::StatusOr<kestrel3::KernelLogConfResponse> {
        kestrel3::KernelLogConfRequest request;
        request.set_ip(ip);
        request.set_sessionid(NewSessionId());
        // Taken once the connection is held, so time spent dialling is not in it.
        request.set_timestamp(UnixSeconds(clock_.Now()));
        log::Debugf("[grpc][MineKernelLogKeywords] request to hbs {},body: {}", c.endpoint,
                    json::Encode(KlogRequestLog{request.ip(), request.sessionid(), request.timestamp()}));
        kestrel3::KernelLogConfResponse reply;
        if (auto status = FromGrpc(c.stub.KernelLogConf(&c.context, request, &reply)); !status.ok()) {
          log::Errorf("[grpc][MineKernelLogKeywords] get response from hbs {} failed: {}", c.endpoint, status);
          return status;
        }
        log::Infof("[grpc][MineKernelLogKeywords] response from hbs {},body: {}", c.endpoint, KlogReplyLogForm(reply));
        return reply;
      });
}

absl::StatusOr<kestrel3::HeartbeatAliveResponse> HbsClient::MineHeartbeatAlive(int64_t count, const std::string& ip) {
  return WithConnection<kestrel3::HeartbeatAliveResponse>(
      "MineHeartbeatAlive", [&](Call c) -> absl::StatusOr<kestrel3::HeartbeatAliveResponse> {
        kestrel3::HeartbeatAliveRequest request;
        request.set_ip(ip);
        request.set_sessionid(NewSessionId());
        request.set_timestamp(UnixSeconds(clock_.Now()));
        // Passed on as given; the client keeps no count of its own.
        request.set_count(count);
        log::Debugf("[grpc][MineHeartbeatAlive] request to hbs {},body: {}", c.endpoint,
                    json::Encode(AliveRequestLog{request.ip(), request.sessionid(), request.timestamp(), count}));
        kestrel3::HeartbeatAliveResponse reply;
        if (auto status = FromGrpc(c.stub.HeartbeatAlive(&c.context, request, &reply)); !status.ok()) {
          log::Errorf("[grpc][MineHeartbeatAlive]get response from hbs {} failed: {}", c.endpoint, status);
          return status;
        }
        log::Infof("[grpc][MineHeartbeatAlive] response from hbs {},body: {}", c.endpoint,
                   json::Encode(AliveReplyLog{reply.ip(), reply.count(), reply.timestamp()}));
        return reply;
      });
}

absl::Status HbsClient::ReportVersion(const std::string& ip, const std::string& version) {
  auto outcome = WithConnection<kestrel3::ReportVersionResponse>(
      "ReportVersion", [&](Call c) -> absl::StatusOr<kestrel3::ReportVersionResponse> {
        kestrel3::ReportVersionRequest request;
        request.set_ip(ip);
        request.set_version(version);
        request.set_sessionid(NewSessionId());
        log::Debugf("[grpc][ReportVersion] request to hbs {},body: {}", c.endpoint, TextForm(request));
        kestrel3::ReportVersionResponse reply;
        if (auto status = FromGrpc(c.stub.ReportVersion(&c.context, request, &reply)); !status.ok()) {
          log::Errorf("[grpc][ReportVersion] failed: {}", status);
          return status;
        }
        log::Debugf("[grpc][ReportVersion] response from hbs {},body: {}", c.endpoint, TextForm(reply));
        return reply;
      });
  // OK when a reply arrived; its content is logged and then dropped.
  return outcome.status();
}

// The lambdas capture the client by reference, so it must outlive the returned struct and its
// copies. ReportVersion is not among them and is called on the client directly.
RelayCalls RelayCallsOf(HbsClient& client) {
  return {.alive = [&client](int64_t count, const std::string& ip) { return client.MineHeartbeatAlive(count, ip); },
          .plugins = [&client](const std::string& ip) { return client.MinePlugins(ip); },
          .klog_keywords = [&client](const std::string& ip) { return client.MineKernelLogKeywords(ip); }};
}

}  // namespace agent::rpc
