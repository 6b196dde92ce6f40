// The two gRPC services the agent talks to, as the sink plays them.
//
// Transfer (Update, StringUpdate): replies Total = samples received, Invalid = 0
// (or what the token check and the fault settings say), Latency = handling time
// in ms, Message "ok" (or "invalid token"), SessionId echoed.
// HeartBeater: MonitorItems and KernelLogConf hand out the settings' lists;
// HeartbeatAlive echoes Ip and Count with the server's TimeStamp; ReportVersion
// echoes the SessionId.
//
// Every call is written to the request log first, then the fault settings apply:
// the delay, then the failure status. Threads: gRPC's sync server threads call in
// concurrently; the services keep nothing but atomic counters.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

#include "common/clock.h"
#include "proto/kestrel3.grpc.pb.h"
#include "sink/request_log.h"
#include "sink/settings.h"

namespace agent::sink {

// Counts the calls being handled, so that a stop can let them finish and then
// close the server at once instead of waiting for idle clients to hang up.
class CallsInFlight {
 public:
  // Held for the whole of one call.
  class Scope {
   public:
    explicit Scope(CallsInFlight& calls) : calls_(calls) { calls_.Add(1); }
    ~Scope() { calls_.Add(-1); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallsInFlight& calls_;
  };

  // Waits (real time, at most `limit`) until no call is being handled.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  void Add(int delta);

  std::mutex mu_;
  std::condition_variable idle_;
  int count_ = 0;
};

// What both services use. Outlives the server.
struct ServiceContext {
  Clock& clock;
  SettingsFile& settings;
  RequestLog& log;
  std::stop_token stopping;         // set when the sink stops: injected delays end at once
  std::atomic<int64_t> samples{0};  // samples of the Update calls answered
  CallsInFlight calls{};
};

// Sleeps `delay` through `clock` in short steps, returning early (false) when
// `cancelled` says so between steps or `stop` is requested. True when it slept the whole delay.
bool DelayCall(Clock& clock, std::chrono::milliseconds delay, const std::function<bool()>& cancelled,
               std::stop_token stop);
// Length of one step of DelayCall.
inline constexpr std::chrono::milliseconds kDelayStep{50};

class TransferService final : public kestrel3::Transfer::Service {
 public:
  explicit TransferService(ServiceContext& context) : context_(context) {}

  grpc::Status Update(grpc::ServerContext* call, const kestrel3::TransferRequest* request,
                      kestrel3::TransferResponse* reply) override;
  grpc::Status StringUpdate(grpc::ServerContext* call, const kestrel3::TransferStringRequest* request,
                            kestrel3::TransferStringResponse* reply) override;

 private:
  ServiceContext& context_;
};

class HeartbeatService final : public kestrel3::HeartBeater::Service {
 public:
  explicit HeartbeatService(ServiceContext& context) : context_(context) {}

  grpc::Status KernelLogConf(grpc::ServerContext* call, const kestrel3::KernelLogConfRequest* request,
                             kestrel3::KernelLogConfResponse* reply) override;
  grpc::Status HeartbeatAlive(grpc::ServerContext* call, const kestrel3::HeartbeatAliveRequest* request,
                              kestrel3::HeartbeatAliveResponse* reply) override;
  grpc::Status MonitorItems(grpc::ServerContext* call, const kestrel3::MonitorItemsRequest* request,
                            kestrel3::MonitorItemsResponse* reply) override;
  grpc::Status ReportVersion(grpc::ServerContext* call, const kestrel3::ReportVersionRequest* request,
                             kestrel3::ReportVersionResponse* reply) override;

 private:
  // Logs the call and applies the faults; the settings to answer with, or the status to fail with.
  grpc::Status Begin(std::string_view method, grpc::ServerContext* call, const google::protobuf::Message& request,
                     std::shared_ptr<const Settings>* settings);

  ServiceContext& context_;
};

}  // namespace agent::sink
