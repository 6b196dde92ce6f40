#include "sink/services.h"

#include <algorithm>

namespace agent::sink {
namespace {

using std::chrono::milliseconds;

// Sleeps the injected delay, then fails with the injected status; OK to answer normally.
grpc::Status ApplyFault(ServiceContext& context, const Fault& fault, ServiceKind service, grpc::ServerContext* call) {
  if (!fault.Covers(service)) return grpc::Status::OK;
  if (fault.delay > milliseconds::zero() &&
      !DelayCall(
          context.clock, fault.delay, [call] { return call->IsCancelled(); }, context.stopping)) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "agent-sink: delay cut short");
  }
  if (fault.fail != grpc::StatusCode::OK) return grpc::Status(fault.fail, "agent-sink: injected fault");
  return grpc::Status::OK;
}

int64_t InvalidCount(const Settings& settings, bool token_ok, int64_t total) {
  if (!token_ok) return total;
  if (!settings.fault.Covers(ServiceKind::kTransfer)) return 0;
  if (settings.fault.invalid == kAllInvalid) return total;
  return std::min(settings.fault.invalid, total);
}

// Both Transfer methods: log, faults, token check, reply. `Reply` is
// TransferResponse or TransferStringResponse, which have the same fields.
template <class Request, class Reply>
grpc::Status Transfer(ServiceContext& context, std::string_view method, std::string_view request_json,
                      grpc::ServerContext* call, const Request& request, Reply* reply) {
  const CallsInFlight::Scope in_flight(context.calls);
  const auto start = context.clock.SteadyNow();
  context.log.Write(method, call->peer(), request_json);
  const auto settings = context.settings.Get();
  if (auto status = ApplyFault(context, settings->fault, ServiceKind::kTransfer, call); !status.ok()) return status;

  const int64_t total = request.metricvalues_size();
  const bool token_ok = settings->token.empty() || request.token() == settings->token;
  reply->set_total(total);
  reply->set_invalid(InvalidCount(*settings, token_ok, total));
  reply->set_message(token_ok ? "ok" : "invalid token");
  reply->set_sessionid(request.sessionid());
  reply->set_latency(std::chrono::duration_cast<milliseconds>(context.clock.SteadyNow() - start).count());
  return grpc::Status::OK;
}

}  // namespace

bool CallsInFlight::WaitIdle(milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return count_ == 0; });
}

void CallsInFlight::Add(int delta) {
  std::lock_guard lock(mu_);
  count_ += delta;
  if (count_ == 0) idle_.notify_all();
}

bool DelayCall(Clock& clock, milliseconds delay, const std::function<bool()>& cancelled, std::stop_token stop) {
  const auto end = clock.SteadyNow() + delay;
  while (!cancelled()) {
    const auto left = end - clock.SteadyNow();
    if (left <= Clock::SteadyTime::duration::zero()) return true;
    if (!clock.SleepFor(std::min<std::chrono::nanoseconds>(left, kDelayStep), stop)) return false;
  }
  return false;
}

grpc::Status TransferService::Update(grpc::ServerContext* call, const kestrel3::TransferRequest* request,
                                     kestrel3::TransferResponse* reply) {
  auto status = Transfer(context_, "/kestrel3.Transfer/Update", TransferJson(*request), call, *request, reply);
  if (status.ok()) context_.samples += request->metricvalues_size();
  return status;
}

grpc::Status TransferService::StringUpdate(grpc::ServerContext* call, const kestrel3::TransferStringRequest* request,
                                           kestrel3::TransferStringResponse* reply) {
  return Transfer(context_, "/kestrel3.Transfer/StringUpdate", StringTransferJson(*request), call, *request, reply);
}

grpc::Status HeartbeatService::Begin(std::string_view method, grpc::ServerContext* call,
                                     const google::protobuf::Message& request,
                                     std::shared_ptr<const Settings>* settings) {
  context_.log.Write(method, call->peer(), MessageJson(request));
  *settings = context_.settings.Get();
  return ApplyFault(context_, (*settings)->fault, ServiceKind::kHeartbeat, call);
}

grpc::Status HeartbeatService::KernelLogConf(grpc::ServerContext* call, const kestrel3::KernelLogConfRequest* request,
                                             kestrel3::KernelLogConfResponse* reply) {
  const CallsInFlight::Scope in_flight(context_.calls);
  std::shared_ptr<const Settings> settings;
  if (auto status = Begin("/kestrel3.HeartBeater/KernelLogConf", call, *request, &settings); !status.ok())
    return status;
  *reply = settings->kernel_log;
  reply->set_sessionid(request->sessionid());
  return grpc::Status::OK;
}

grpc::Status HeartbeatService::HeartbeatAlive(grpc::ServerContext* call, const kestrel3::HeartbeatAliveRequest* request,
                                              kestrel3::HeartbeatAliveResponse* reply) {
  const CallsInFlight::Scope in_flight(context_.calls);
  std::shared_ptr<const Settings> settings;
  if (auto status = Begin("/kestrel3.HeartBeater/HeartbeatAlive", call, *request, &settings); !status.ok())
    return status;
  reply->set_ip(request->ip());
  reply->set_count(request->count());
  reply->set_timestamp(UnixSeconds(context_.clock.Now()));
  return grpc::Status::OK;
}

grpc::Status HeartbeatService::MonitorItems(grpc::ServerContext* call, const kestrel3::MonitorItemsRequest* request,
                                            kestrel3::MonitorItemsResponse* reply) {
  const CallsInFlight::Scope in_flight(context_.calls);
  std::shared_ptr<const Settings> settings;
  if (auto status = Begin("/kestrel3.HeartBeater/MonitorItems", call, *request, &settings); !status.ok()) return status;
  *reply = settings->monitor_items;
  reply->set_sessionid(request->sessionid());
  return grpc::Status::OK;
}

grpc::Status HeartbeatService::ReportVersion(grpc::ServerContext* call, const kestrel3::ReportVersionRequest* request,
                                             kestrel3::ReportVersionResponse* reply) {
  const CallsInFlight::Scope in_flight(context_.calls);
  std::shared_ptr<const Settings> settings;
  if (auto status = Begin("/kestrel3.HeartBeater/ReportVersion", call, *request, &settings); !status.ok())
    return status;
  reply->set_sessionid(request->sessionid());
  return grpc::Status::OK;
}

}  // namespace agent::sink
