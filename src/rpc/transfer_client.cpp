/*
 * Sends samples to the transfer services and logs what went out and what came back. An upload
 * reads the config, finds an endpoint, builds its request with a new session id and makes a
 * blocking call under the configured timeout. Update alone borrows its connection from the pool
 * and alone touches the counters and the gauge; the other two dial a channel for the one call.
 * Small structs with JSON field tables give replies and text requests their log form.
 */
#include "rpc/transfer_client.h"

#include "common/uuid.h"
#include "log/capped.h"
#include "log/log.h"
#include "metric/wire.h"
#include "proto/kestrel3.grpc.pb.h"
#include "rpc/grpc_status.h"

namespace agent::rpc {
namespace {

// Filled by position in ReplyLogForm, so the member order must match the argument order there;
// swapped integers would still compile.
struct ReplyLog {
  int64_t total = 0;
  int64_t invalid = 0;
  int64_t latency = 0;
  std::string message;
  std::string session_id;
};

struct StringSampleLog {
  std::string metric, endpoint, tags, value;
  int64_t timestamp = 0;
};

// Has no member for the token, so a logged text request cannot show it.
struct StringRequestLog {
  std::string session_id, ip;
  std::vector<StringSampleLog> metric_values;
};

// A template because numeric and text replies are separate message types with the same accessors.
template <class Reply>
std::string ReplyLogOf(const Reply& reply) {
  return ReplyLogForm(reply.total(), reply.invalid(), reply.latency(), reply.message(), reply.sessionid());
}

// The request is built on `arena`: one allocation per block of messages instead
// of several per sample, all freed at once with the arena.
const kestrel3::TransferRequest& BuildRequest(google::protobuf::Arena& arena, const GlobalConfig& config,
                                              const std::vector<MetricValue>& samples) {
  // Owned by the arena: the returned reference is valid only as long as the arena lives, and
  // nobody may delete it.
  auto* request = google::protobuf::Arena::CreateMessage<kestrel3::TransferRequest>(&arena);
  request->set_sessionid(NewSessionId());
  request->set_ip(config.ip);
  request->mutable_metricvalues()->Reserve(static_cast<int>(samples.size()));
  for (const auto& sample : samples) ToWire(sample, request->add_metricvalues());
  request->set_token(config.transfer.token);
  return *request;
}

// The request in text form without its token.
std::string LoggedBody(const kestrel3::TransferRequest& request) {
  // Copies the whole request so that the one to be sent keeps its token; the cost grows with the
  // batch.
  kestrel3::TransferRequest shown = request;
  shown.clear_token();
  return log::Capped(TextForm(shown));
}

}  // namespace

}  // namespace agent::rpc

namespace agent::json {
// These specialisations stand before the functions below that call json::Encode, since a
// specialisation must be declared before a use that would instantiate the template.
template <>
struct Fields<rpc::ReplyLog> {
  static constexpr std::string_view kName = "TransferResponse";
  static constexpr auto kList =
      std::make_tuple(Field("Total", &rpc::ReplyLog::total), Field("Invalid", &rpc::ReplyLog::invalid),
                      Field("Latency", &rpc::ReplyLog::latency), Field("Message", &rpc::ReplyLog::message),
                      Field("SessionId", &rpc::ReplyLog::session_id));
};
template <>
struct Fields<rpc::StringSampleLog> {
  static constexpr std::string_view kName = "MetricValue";
  static constexpr auto kList = std::make_tuple(
      Field("metric", &rpc::StringSampleLog::metric), Field("endpoint", &rpc::StringSampleLog::endpoint),
      Field("tags", &rpc::StringSampleLog::tags), Field("value", &rpc::StringSampleLog::value),
      Field("timestamp", &rpc::StringSampleLog::timestamp));
};
template <>
struct Fields<rpc::StringRequestLog> {
  static constexpr std::string_view kName = "TransferStringRequest";
  static constexpr auto kList =
      std::make_tuple(Field("sessionid", &rpc::StringRequestLog::session_id), Field("ip", &rpc::StringRequestLog::ip),
                      Field("metricvalues", &rpc::StringRequestLog::metric_values));
};
}  // namespace agent::json

namespace agent::rpc {

static std::string StringRequestLogForm(const StringMetricBatch& batch) {
  StringRequestLog log{batch.session_id, batch.ip, {}};
  for (const auto& s : batch.metric_values)
    log.metric_values.push_back({s.metric, s.endpoint, s.tags, s.value, s.timestamp});
  return log::Capped(json::Encode(log));
}

std::string ReplyLogForm(int64_t total, int64_t invalid, int64_t latency, const std::string& message,
                         const std::string& session_id) {
  return json::Encode(ReplyLog{total, invalid, latency, message, session_id});
}

TransferClient::TransferClient(ConfigStore& config, const discovery::NameContainer& names, GrpcPool& pool,
                               TransferCounters& counters, ConnectionGauges* gauges)
    : config_(config), names_(names), pool_(pool), counters_(counters), gauges_(gauges) {}

// The tag names the calling upload in the log line and has no effect on the choice.
absl::StatusOr<std::string> TransferClient::MainEndpoint(const GlobalConfig& config, const char* tag) const {
  if (!config.transfer.addr.empty()) return config.transfer.addr;
  if (auto endpoint = names_.GetInstance(discovery::kTransferNs)) return endpoint->Text();
  log::Errorf("[grpc][{}] get transfer addr from zk failed:\n", tag);
  return absl::UnavailableError("get transfer addr from zk failed");
}

// An empty batch succeeds without a call, a connection or a counter change.
absl::Status TransferClient::Update(const std::vector<MetricValue>& samples, int attempt) {
  if (samples.empty()) return absl::OkStatus();
  const auto config = config_.Get();
  auto requested = MainEndpoint(*config, "Update");
  if (!requested.ok()) return requested.status();
  auto taken = pool_.GetOneConn(*requested, config->tls);
  if (!taken.ok()) {
    log::Errorf("[grpc][Update] connect to transfer failed, add:{}, error:{}\n", *requested, taken.status());
    return taken.status();
  }
  // The pool can report another address than the one asked for; the logs and ClearConn below need
  // the one really used.
  const std::string endpoint = taken->pooled_addr.empty() ? *requested : taken->pooled_addr;
  // Only conn is moved out, so taken->is_new can still be read below.
  ConnLease conn(pool_, std::move(taken->conn));
  if (taken->is_new) {
    // Keeps the value this increment produced, so the gauge is not set from a second read of a
    // counter that other threads also raise.
    const int64_t created = ++counters_.create_grpc_connections;
    if (gauges_) gauges_->SetTransferCreate(created);
  }
  // Must stay in scope until the call and the logging are done, as the request lives in it.
  google::protobuf::Arena arena;
  const kestrel3::TransferRequest& request = BuildRequest(arena, *config, samples);
  // The level is tested first because LoggedBody would copy and format the full batch even if the
  // line were then dropped.
  if (attempt == 0 && log::Global().level() <= log::kDebug)
    log::Debugf("[grpc][Update] request to transfer: {},body: {}", endpoint, LoggedBody(request));

  // A ClientContext serves one call only, so each upload makes its own.
  grpc::ClientContext context;
  SetDeadline(context, config->transfer.timeout);
  kestrel3::TransferResponse reply;
  const grpc::Status status = kestrel3::Transfer::NewStub(conn->channel)->Update(&context, request, &reply);
  if (!status.ok()) {
    const absl::Status error = FromGrpc(status);
    log::Errorf("[grpc][Update] sender to transfer: {} failed: {}", endpoint, error);
    pool_.ClearConn({endpoint});
    return error;
  }
  // Counts all samples sent: with 100 samples of which the reply calls 5 invalid, 100 are added
  // and the status is OK.
  counters_.success_num += static_cast<int64_t>(samples.size());
  counters_.current_latency = reply.latency();
  StoreMax(counters_.max_latency, reply.latency());
  log::Debugf("[grpc][Update] response from transfer: {},body: {}", endpoint, ReplyLogOf(reply));
  return absl::OkStatus();
}

// Unlike Update, it has no shortcut for an empty list and does not look at transfer.addr, and its
// successes reach no counter.
absl::Status TransferClient::SendToGray(const std::vector<MetricValue>& samples) {
  const auto config = config_.Get();
  const auto instance = names_.GetInstance(discovery::kTransferGray);
  if (!instance) {
    log::Error("[grpc][UpdateGary] get transfer addr from zk failed:");
    return absl::UnavailableError("get UpdateGary addr from zk failed");
  }
  const std::string endpoint = instance->Text();
  const auto channel = DialChannel(endpoint, /*ignore_proxy=*/false, config->tls);
  if (!channel.ok()) return channel.status();
  google::protobuf::Arena arena;
  const kestrel3::TransferRequest& request = BuildRequest(arena, *config, samples);
  log::Infof("[grpc][UpdateGary] request to transfer: {},body: {}", endpoint, LoggedBody(request));

  grpc::ClientContext context;
  SetDeadline(context, config->transfer.timeout);
  kestrel3::TransferResponse reply;
  const grpc::Status status = kestrel3::Transfer::NewStub(*channel)->Update(&context, request, &reply);
  if (!status.ok()) {
    const absl::Status error = FromGrpc(status);
    log::Errorf("[grpc][UpdateGary] sender to transfer: {} failed: {}", endpoint, error);
    return error;
  }
  log::Infof("[grpc][UpdateGary] response from transfer: {},body: {}", endpoint, ReplyLogOf(reply));
  return absl::OkStatus();
}

absl::Status TransferClient::StringUpdate(const std::vector<StringMetricValue>& samples) {
  const auto config = config_.Get();
  auto endpoint = MainEndpoint(*config, "StringUpdate");
  if (!endpoint.ok()) return endpoint.status();
  const auto channel = DialChannel(*endpoint, /*ignore_proxy=*/false, config->tls);
  if (!channel.ok()) return channel.status();
  // The batch carries the token for ToWire; StringRequestLogForm leaves it out of the line logged
  // next.
  const StringMetricBatch batch{NewSessionId(), config->ip, samples, config->transfer.token};
  log::Infof("[grpc][StringUpdate] request to transfer: {},body: {}", *endpoint, StringRequestLogForm(batch));

  grpc::ClientContext context;
  SetDeadline(context, config->transfer.timeout);
  kestrel3::TransferStringResponse reply;
  // The temporary from ToWire lives until the full expression ends, which is after the blocking
  // call has returned.
  const grpc::Status status = kestrel3::Transfer::NewStub(*channel)->StringUpdate(&context, ToWire(batch), &reply);
  if (!status.ok()) {
    const absl::Status error = FromGrpc(status);
    log::Errorf("[grpc][StringUpdate] sender to transfer: {} failed: {}", *endpoint, error);
    return error;
  }
  log::Infof("[grpc][StringUpdate] response from transfer: {},body: {}", *endpoint, ReplyLogOf(reply));
  return absl::OkStatus();
}

}  // namespace agent::rpc
