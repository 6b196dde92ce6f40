// Real gRPC servers on loopback that record what the agent sends and answer as told.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "proto/kestrel3.grpc.pb.h"
#include "support/eventually.h"

namespace agent::testing_support {

// Handlers run on gRPC's own threads, so they take mu before touching the recorded requests or the
// reply settings. A test sets status, invalid and latency before the call they should affect, and
// may read the vectors directly once its calls have returned.
class FakeTransfer : public kestrel3::Transfer::Service {
 public:
  grpc::Status Update(grpc::ServerContext*, const kestrel3::TransferRequest* request,
                      kestrel3::TransferResponse* reply) override {
    std::lock_guard lock(mu);
    updates.push_back(*request);
    reply->set_total(request->metricvalues_size());
    // A negative invalid is replaced by the size of the batch: with -1 and 5 samples the reply
    // says 5 invalid. Other values go out as they are, even when larger than the batch.
    reply->set_invalid(invalid < 0 ? request->metricvalues_size() : invalid);
    reply->set_latency(latency);
    reply->set_message("ok");
    reply->set_sessionid(request->sessionid());
    // With a non-OK status gRPC delivers only the status to the caller, not the reply filled in
    // above. The request has been recorded by then, so failed calls count as well.
    return status;
  }
  grpc::Status StringUpdate(grpc::ServerContext*, const kestrel3::TransferStringRequest* request,
                            kestrel3::TransferStringResponse* reply) override {
    std::lock_guard lock(mu);
    string_updates.push_back(*request);
    reply->set_total(request->metricvalues_size());
    return status;
  }
  size_t UpdateCount() {
    std::lock_guard lock(mu);
    return updates.size();
  }

  std::mutex mu;
  std::vector<kestrel3::TransferRequest> updates;
  std::vector<kestrel3::TransferStringRequest> string_updates;
  grpc::Status status = grpc::Status::OK;
  int64_t invalid = 0;  // -1: every sample invalid
  int64_t latency = 7;
};

// Handlers record the call before answering with the shared status, so a test can count attempts
// that were made to fail.
class FakeHeartbeat : public kestrel3::HeartBeater::Service {
 public:
  grpc::Status KernelLogConf(grpc::ServerContext*, const kestrel3::KernelLogConfRequest* request,
                             kestrel3::KernelLogConfResponse* reply) override {
    Record("KernelLogConf", request->ip(), request->sessionid());
    auto* conf = reply->add_klogconfs();
    conf->set_id(1);
    conf->set_name("oom");
    conf->set_content("Out of memory");
    conf->set_shortname("oom");
    return status;
  }
  grpc::Status HeartbeatAlive(grpc::ServerContext*, const kestrel3::HeartbeatAliveRequest* request,
                              kestrel3::HeartbeatAliveResponse* reply) override {
    Record("HeartbeatAlive", request->ip(), request->sessionid());
    {
      // std::mutex is not recursive and Record takes mu itself, so this lock must come after
      // Record has returned and not around it.
      std::lock_guard lock(mu);
      alive_counts.push_back(request->count());
    }
    reply->set_ip(request->ip());
    reply->set_count(request->count());
    reply->set_timestamp(request->timestamp());
    return status;
  }
  grpc::Status MonitorItems(grpc::ServerContext*, const kestrel3::MonitorItemsRequest* request,
                            kestrel3::MonitorItemsResponse* reply) override {
    Record("MonitorItems", request->ip(), request->sessionid());
    reply->add_monitorports(22);
    return status;
  }
  grpc::Status ReportVersion(grpc::ServerContext*, const kestrel3::ReportVersionRequest* request,
                             kestrel3::ReportVersionResponse* reply) override {
    // The version is folded into the method name, so a test can check it without a further field
    // in Call.
    Record("ReportVersion:" + request->version(), request->ip(), request->sessionid());
    reply->set_sessionid(request->sessionid());
    return status;
  }
  size_t CallCount() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  // Returns a copy made under the lock, so the caller can compare it while handlers go on
  // appending.
  std::vector<int64_t> AliveCounts() {
    std::lock_guard lock(mu);
    return alive_counts;
  }

  struct Call {
    std::string method, ip, session_id;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<int64_t> alive_counts;
  grpc::Status status = grpc::Status::OK;

 private:
  void Record(const std::string& method, const std::string& ip, const std::string& session_id) {
    std::lock_guard lock(mu);
    calls.push_back({method, ip, session_id});
  }
};

// Serves the given services on 127.0.0.1 at a free port, in plaintext or with `credentials`.
class FakeServer {
 public:
  explicit FakeServer(std::vector<grpc::Service*> services,
                      std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials()) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose. port_ receives the number during BuildAndStart, so it must be
    // a member that is still alive then, and it stays 0 if binding fails.
    builder.AddListeningPort("127.0.0.1:0", credentials, &port_);
    // Only the raw pointer is registered, so the services must outlive this server. Fixtures get
    // that by declaring the fake before the FakeServer.
    for (auto* service : services) builder.RegisterService(service);
    server_ = builder.BuildAndStart();
  }
  // Calls still running after 100 ms are cancelled, so a stuck client cannot hold up the end of a
  // test.
  ~FakeServer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100)); }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace agent::testing_support
